#pragma once
// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding. Both decoders are strict: no whitespace, no
// missing or extra padding, no non-zero trailing bits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/error.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::encoding {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
[[nodiscard]] vorn::Result<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text);
// The decoded bytes as a string (for text payloads such as JSON).
[[nodiscard]] vorn::Result<std::string, EncodingError> base64_decode_to_string(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
[[nodiscard]] vorn::Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text);

// Exact lengths, for callers that bound input before decoding.
constexpr std::size_t base64_encoded_len(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace vorn::platform::encoding
