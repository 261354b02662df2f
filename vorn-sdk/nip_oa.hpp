#pragma once
// Owner attestation (NIP-OA): the "auth" tag by which an owner's key vouches
// for an agent's key. Strict parsing, the conditions grammar and the check
// of the owner's signature; no input or output, no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::nip_oa {

using builders::Result;
using builders::SdkError;

inline constexpr std::string_view kSignedMessagePrefix = "nostr:agent-auth:";

// The validated fields of an attestation.
struct ParsedAuthTag {
  std::string owner_pubkey;  // 64 lowercase hex
  std::string conditions;    // verbatim, possibly empty
  std::string signature;     // 128 lowercase hex

  // ["auth", owner_pubkey, conditions, signature]: the tag appended to the
  // events the agent signs.
  platform::nostr::Tag tag() const;

  bool operator==(const ParsedAuthTag&) const = default;
};

// The attestation's JSON text: exactly ["auth", owner, conditions, sig].
// Every failure is SdkError::InvalidInput. The signature is not checked.
[[nodiscard]] Result<ParsedAuthTag> parse_auth_tag_fields(std::string_view json);
// parse_auth_tag_fields, then the tag is formed; its tag() is the event tag.
[[nodiscard]] Result<ParsedAuthTag> parse_auth_tag(std::string_view json);

// Empty, or "&"-joined clauses "kind=<0..65535>", "created_at<<0..2^32-1>",
// "created_at><0..2^32-1>" with no whitespace. Clauses are not evaluated.
[[nodiscard]] Result<void> validate_conditions(std::string_view conditions);
// Whether an event of `kind` made at `created_at` lies inside valid
// conditions: with "kind=" clauses its kind is one of them, and it is
// strictly before every "created_at<" and strictly after every
// "created_at>" bound. Conditions that do not validate allow nothing.
bool conditions_allow(std::string_view conditions, std::uint32_t kind, std::int64_t created_at);
// One or more ASCII digits, no sign, no leading zero, at most max.
[[nodiscard]] Result<void> validate_canonical_decimal(std::string_view text, std::uint64_t max, std::string_view label);

// "nostr:agent-auth:" + agent hex + ":" + conditions; the owner signs its
// SHA-256 digest.
std::string signed_message(const platform::nostr::PublicKey& agent, std::string_view conditions);

// Parses, then checks that owner and agent differ and that the owner's
// BIP-340 signature over the digest verifies. Returns the owner's key.
[[nodiscard]] Result<platform::nostr::PublicKey> verify_auth_tag(std::string_view json,
                                                                 const platform::nostr::PublicKey& agent);
[[nodiscard]] Result<platform::nostr::PublicKey> verify_parsed_auth_tag(const ParsedAuthTag& tag,
                                                                        const platform::nostr::PublicKey& agent);

}  // namespace vorn::sdk::nip_oa
