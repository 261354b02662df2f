#pragma once
// NIP-19 bech32 entities: nsec, npub, note (bare 32 bytes) and the TLV forms
// naddr and nevent. Keys and ids in the pointer structs are 64 hex
// characters (lowercase out; either case accepted in).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/error.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::encoding {

using Bytes32 = std::array<std::uint8_t, 32>;

std::string encode_nsec(const Bytes32& secret_key);
std::string encode_npub(const Bytes32& public_key);
std::string encode_note(const Bytes32& event_id);

[[nodiscard]] vorn::Result<Bytes32, EncodingError> decode_nsec(std::string_view text);
[[nodiscard]] vorn::Result<Bytes32, EncodingError> decode_npub(std::string_view text);
[[nodiscard]] vorn::Result<Bytes32, EncodingError> decode_note(std::string_view text);

// True for the two ways a secret key is written, 64 hexadecimal characters
// or a text that begins with "nsec1" in either case: a word of that shape is
// never echoed by a message.
bool looks_like_secret_key(std::string_view word);

// Coordinate of an addressable event: kind, author and "d" identifier.
struct AddressPointer {
  std::string identifier;  // may be empty
  std::string pubkey;      // 64 hex
  std::uint32_t kind = 0;
  std::vector<std::string> relays;
  bool operator==(const AddressPointer&) const = default;
};

struct EventPointer {
  std::string id;  // 64 hex
  std::vector<std::string> relays;
  std::optional<std::string> author;  // 64 hex
  std::optional<std::uint32_t> kind;
  bool operator==(const EventPointer&) const = default;
};

// Fail on a key or id that is not 64 hex characters, or a relay or
// identifier longer than a TLV entry holds (255 bytes).
[[nodiscard]] vorn::Result<std::string, EncodingError> encode_naddr(const AddressPointer& pointer);
[[nodiscard]] vorn::Result<std::string, EncodingError> encode_nevent(const EventPointer& pointer);

// Unknown TLV types are skipped; a missing required entry or a truncated or
// mis-sized entry is malformed_tlv.
[[nodiscard]] vorn::Result<AddressPointer, EncodingError> decode_naddr(std::string_view text);

// An address as people write one: the coordinate "<kind>:<author hex>:<d>"
// (the identifier may be empty and may hold colons), an naddr, or
// "nostr:" and an naddr. The author comes back in lower case; an naddr
// keeps its relay hints.
[[nodiscard]] vorn::Result<AddressPointer, EncodingError> parse_address(std::string_view text);
[[nodiscard]] vorn::Result<EventPointer, EncodingError> decode_nevent(std::string_view text);

}  // namespace vorn::platform::encoding
