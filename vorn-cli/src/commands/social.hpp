#pragma once
// The `social` group: text notes, the contact list and the NIP-51/NIP-65
// lists and sets, each written whole (no merge with what the relay holds),
// and the lookups of one event, a user's notes, contacts and lists.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/nostr/event.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::cli::commands::social {

inline constexpr std::uint32_t kDefaultNotesLimit = 50;
inline constexpr std::uint32_t kMaxNotesLimit = 100;
inline constexpr std::uint32_t kListLimit = 10;

struct PublishNote {
  std::string content;
  std::optional<std::string> reply_to;
};
struct SetContactList {
  std::string contacts;
};
struct GetEvent {
  std::string event;
};
struct GetUserNotes {
  std::string pubkey;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> before;
  std::optional<std::string> before_id;
};
struct GetContactList {
  std::string pubkey;
};
struct SetList {
  std::uint16_t kind = 0;
  std::string tags;
  std::string content;
};
struct GetList {
  std::string pubkey;
  std::uint32_t kind = 0;
  std::optional<std::string> d_tag;
};

using SocialCmd = std::variant<PublishNote, SetContactList, GetEvent, GetUserNotes, GetContactList, SetList, GetList>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<SocialCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(SocialCmd cmd, VornClient& client);

// Arrays of strings, each tag at least one string ("invalid tags JSON: {}",
// "invalid tag []: Empty tag"); user errors.
[[nodiscard]] Result<std::vector<platform::nostr::Tag>> parse_tags_json(std::string_view text);
// 10000 to 10003, 30000 and 30003.
[[nodiscard]] Result<void> validate_social_list_kind(std::uint32_t kind);
bool has_d_tag(const std::vector<platform::nostr::Tag>& tags);
// A JSON array of contacts, each {"pubkey", "relay_url"?, "petname"?} or
// [pubkey, relay_url?, petname?] ("invalid contacts JSON: {}").
[[nodiscard]] Result<std::vector<sdk::builders::Contact>> parse_contacts_json(std::string_view text);

}  // namespace vorn::cli::commands::social
