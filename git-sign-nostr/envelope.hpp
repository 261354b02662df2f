#pragma once
// The git signature: an armored envelope around canonical JSON that carries
// the signer's key, the BIP-340 signature, the signing time and an optional
// owner attestation. Pure computation: no files, no environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/crypto.hpp"
#include "platform/result/result.hpp"

namespace vorn::git_sign {

// Owner, conditions, owner signature: the owner's "auth" attestation of the
// signer's key.
struct Attestation {
  std::string owner;       // 64 lowercase hex
  std::string conditions;  // may be empty
  std::string signature;   // 128 lowercase hex

  bool operator==(const Attestation&) const = default;
};

struct Envelope {
  std::uint64_t v = 1;
  std::string pk;   // 64 lowercase hex, x-only
  std::string sig;  // 128 lowercase hex
  std::uint32_t t = 0;
  std::optional<Attestation> oa;
};

inline constexpr std::string_view kBeginMarker = "-----BEGIN SIGNED MESSAGE-----";
inline constexpr std::string_view kEndMarker = "-----END SIGNED MESSAGE-----";
inline constexpr std::size_t kMaxArmorBytes = 8192;
inline constexpr std::size_t kMaxBase64Line = 4096;
inline constexpr std::size_t kMaxJsonBytes = 2048;

// The one canonical JSON text of an envelope (no white space, fixed member
// order). The texts are inserted as they are: callers pass hex and
// conditions, none of which needs escaping.
std::string build_envelope(std::string_view pk, std::string_view sig, std::uint32_t t,
                           const std::optional<Attestation>& oa);
// BEGIN line, base64 of the JSON, END line, each ended by LF.
std::string armor(std::string_view canonical_json);

// SHA-256 of "nostr:git:v1:" t ":" [owner ":" conditions ":" sig ":"] payload.
platform::nostr::Digest compute_signing_hash(std::uint32_t t, const std::optional<Attestation>& oa,
                                             std::string_view payload);

[[nodiscard]] vorn::Result<Envelope, std::string> parse_envelope(std::string_view json);
bool has_non_string_whitespace(std::string_view json);
std::optional<std::string> extract_pk_best_effort(std::string_view json);
[[nodiscard]] vorn::Result<void, std::string> validate_hex_field(std::string_view text, std::size_t length,
                                                                 std::string_view name);
bool validate_conditions(std::string_view conditions);
[[nodiscard]] vorn::Result<void, std::string> enforce_conditions(std::string_view conditions, std::uint32_t t);
bool has_kind_clause(std::string_view conditions);
// True when the owner's signature over the attestation message for `pk`
// verifies; each failure writes its own warning line to stderr.
bool verify_oa(std::string_view pk, const Attestation& oa);

// Reading an armored signature: the envelope, or the failure text with the
// key id known when it stopped.
struct ArmorError {
  std::string text;
  std::optional<std::string> key_id;
  const std::string& message() const { return text; }
};
[[nodiscard]] vorn::Result<Envelope, ArmorError> read_armored(std::string_view armored);

}  // namespace vorn::git_sign
