#pragma once
// Hexadecimal: lowercase out; strict in (even length, hex digits only,
// either case).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/error.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::encoding {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Either case accepted.
[[nodiscard]] vorn::Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text);

// Decodes exactly out.size() bytes (text must be 2 * out.size() characters).
// out is left zeroed on failure.
[[nodiscard]] vorn::Result<void, EncodingError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
[[nodiscard]] vorn::Result<std::array<std::uint8_t, N>, EncodingError> hex_decode_fixed(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (auto r = hex_decode_into(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// True when text is exactly len characters of 0-9, a-f, A-F.
bool is_hex(std::string_view text, std::size_t len);
// True when every character of text is 0-9, a-f, A-F (an empty text is).
bool is_hex_digits(std::string_view text);
// True when text is exactly len characters of 0-9, a-f.
bool is_lower_hex(std::string_view text, std::size_t len);

}  // namespace vorn::platform::encoding
