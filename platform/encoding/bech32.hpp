#pragma once
// Bech32 (BIP-173 checksum, as NIP-19 uses it). No 90-character limit: NIP-19
// TLV strings are longer. Lowercase out; either all-lower or all-upper in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/error.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::encoding {

struct Bech32Data {
  std::string hrp;                 // lowercase
  std::vector<std::uint8_t> data;  // 8-bit bytes (converted from 5-bit groups)
};

// Fails on an empty hrp or one with characters outside 33..126 or upper case.
[[nodiscard]] vorn::Result<std::string, EncodingError> bech32_encode(std::string_view hrp,
                                                                     std::span<const std::uint8_t> data);
[[nodiscard]] vorn::Result<Bech32Data, EncodingError> bech32_decode(std::string_view text);
// As bech32_decode, and the hrp must equal expected_hrp (lowercase).
[[nodiscard]] vorn::Result<std::vector<std::uint8_t>, EncodingError> bech32_decode_expect(
    std::string_view text, std::string_view expected_hrp);

}  // namespace vorn::platform::encoding
