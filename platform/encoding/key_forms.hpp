#pragma once
// Whether a text holds a given 32-byte key in any form it is commonly
// written in, wherever it stands (inside a longer value, a path, a
// coordinate, a URL):
// - its raw bytes;
// - hex in any case, whatever stands between the digits ("37:E8:FA…",
//   "37 e8 fa…", "%37%e8…");
// - bech32 of any prefix in any case: nsec, npub, note, and the key as the
//   value of an nprofile's, nevent's or naddr's data, at any bit alignment;
// - Base64, standard or URL-safe, padded or not, at any alignment, also
//   wrapped in lines.
// A text that does not hold the key is told so with certainty; one that
// holds 64 chance hex digits or 52 bech32 or 43 Base64 characters equal to
// the key's forms would be a collision of 256 bits.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::platform::encoding {

// Searches many texts for one key; its copies of the key are wiped when it
// goes.
class KeyFinder {
 public:
  explicit KeyFinder(std::span<const std::uint8_t, 32> key);
  KeyFinder(const KeyFinder&) = delete;
  KeyFinder& operator=(const KeyFinder&) = delete;
  ~KeyFinder();

  [[nodiscard]] bool found_in(std::string_view text) const;

 private:
  // The key's bytes and hex digits, with the failure tables of a search
  // that reads a text once.
  std::array<std::uint8_t, 32> bytes_{};
  std::array<std::uint8_t, 32> byte_fail_{};
  std::array<std::uint8_t, 64> nibbles_{};
  std::array<std::uint8_t, 64> nibble_fail_{};
};

[[nodiscard]] bool holds_key(std::string_view text, std::span<const std::uint8_t, 32> key);

}  // namespace vorn::platform::encoding
