#pragma once
// Single-purpose events: relay moderation actions, identity archive
// requests, presence, user status, profile metadata, the contact list and the
// observer frame for an agent's owner.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

// The owner attestation as a caller hands it in: the four texts of
// ["auth", owner, conditions, signature].
struct AuthTagParts {
  std::string label;
  std::string owner;
  std::string conditions;
  std::string signature;
};

struct Contact {
  std::string pubkey;
  std::optional<std::string> relay_url;
  std::optional<std::string> petname;
};

// Kind 9040.
[[nodiscard]] Result<UnsignedEvent> build_moderation_ban(std::string_view target_pubkey,
                                                         std::optional<std::uint64_t> expiration,
                                                         std::optional<std::string_view> reason);
// Kind 9041.
[[nodiscard]] Result<UnsignedEvent> build_moderation_unban(std::string_view target_pubkey);
// Kind 9042; a timeout always ends.
[[nodiscard]] Result<UnsignedEvent> build_moderation_timeout(std::string_view target_pubkey, std::uint64_t expiration,
                                                             std::optional<std::string_view> reason);
// Kind 9043.
[[nodiscard]] Result<UnsignedEvent> build_moderation_untimeout(std::string_view target_pubkey);
// Kind 9044. Status: "resolved" or "dismissed". Action: "delete", "kick",
// "ban", "timeout", "dismiss" or "escalate".
[[nodiscard]] Result<UnsignedEvent> build_moderation_resolve_report(std::string_view report_event_id,
                                                                    std::string_view status, std::string_view action,
                                                                    std::optional<std::string_view> reason);

// The tags of an identity archive or unarchive request: ["-"], ["p", target],
// then reason, replacement and attestation when given.
[[nodiscard]] Result<std::vector<Tag>> identity_archive_tags(std::string_view target_pubkey,
                                                             std::optional<std::string_view> reason_code,
                                                             std::optional<std::string_view> replaced_by,
                                                             const std::optional<AuthTagParts>& auth_tag);
// Kind 9035; self-tagging allowed, so an identity may ask for its own archiving.
[[nodiscard]] Result<UnsignedEvent> build_archive_identity_request(std::string_view target_pubkey,
                                                                   std::string_view content,
                                                                   std::optional<std::string_view> reason_code,
                                                                   std::optional<std::string_view> replaced_by,
                                                                   const std::optional<AuthTagParts>& auth_tag);
// Kind 9036.
[[nodiscard]] Result<UnsignedEvent> build_unarchive_identity_request(std::string_view target_pubkey,
                                                                     std::string_view content,
                                                                     std::optional<std::string_view> reason_code,
                                                                     std::optional<std::string_view> replaced_by,
                                                                     const std::optional<AuthTagParts>& auth_tag);

// Kind 20001. Status: "online", "away" or "offline".
[[nodiscard]] Result<UnsignedEvent> build_presence_update(std::string_view status);
// Kind 30315, the user's general status; text and emoji are trimmed.
[[nodiscard]] Result<UnsignedEvent> build_user_status(std::string_view text, std::optional<std::string_view> emoji);
// Kind 0 with a compact JSON object of the given fields, keys sorted.
[[nodiscard]] Result<UnsignedEvent> build_profile(std::optional<std::string_view> display_name,
                                                  std::optional<std::string_view> name,
                                                  std::optional<std::string_view> picture,
                                                  std::optional<std::string_view> about,
                                                  std::optional<std::string_view> nip05);
// Kind 3; one four-value "p" tag per distinct key, first seen wins.
[[nodiscard]] Result<UnsignedEvent> build_contact_list(const std::vector<Contact>& contacts);
// Kind 24200. Frame type "telemetry" or "control"; the content must already
// be NIP-44 v2 ciphertext for the recipient.
[[nodiscard]] Result<UnsignedEvent> build_agent_observer_frame(std::string_view recipient_pubkey,
                                                               std::string_view agent_pubkey,
                                                               std::string_view frame_type, std::string_view content);

}  // namespace vorn::sdk::builders
