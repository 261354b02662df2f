/*
 * Encodes bytes to Base64 and back for the standard and URL-safe alphabets. Both encoders share
 * encode, which differs only by alphabet and padding flag, and both decoders share decode_body,
 * which differs only by reverse table. The public decoders check the length first, and
 * base64_decode also strips the final padding, so decode_body sees just the characters that carry
 * data. Failures come back as an EncodingError with a kind and a text, not as exceptions.
 */
#include "platform/encoding/base64.hpp"

#include <array>

#include "platform/result/result.hpp"

namespace vorn::platform::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<signed char, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  // The cast to unsigned char keeps the index within 0..255 where char is signed. "=" is in
  // neither alphabet, so it stays -1 and decode_body can report it separately.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr Table kStdTable = make_table(kStd);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Exact for padded output, an upper bound for unpadded.
  out.reserve(base64_encoded_len(in.size()));
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "f" is 0x66, which
  // splits into 25 and 32, giving "Zg".
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

EncodingError error(EncodingErrorKind kind, std::string text) { return {kind, std::move(text)}; }

// Decodes the unpadded characters of `body` (length % 4 != 1).
vorn::Result<std::vector<std::uint8_t>, EncodingError> decode_body(std::string_view body, const Table& table) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const int v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) {
      if (body[i] == '=')
        return std::unexpected(error(EncodingErrorKind::invalid_padding,
                                     "invalid base64: misplaced padding at position " + std::to_string(i)));
      return std::unexpected(error(EncodingErrorKind::invalid_character,
                                   "invalid base64: bad character at position " + std::to_string(i)));
    }
    // Before a character is added at most 6 bits are pending, so 24 bits are ample. Older bits
    // left in acc are dropped by the cast to one byte below.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Rejecting leftover bits gives each byte string a single accepted spelling: "Zg" leaves 0000
  // and decodes to "f", while "Zh" leaves 0001 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(error(EncodingErrorKind::invalid_padding, "invalid base64: non-zero trailing bits"));
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

vorn::Result<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(error(EncodingErrorKind::invalid_length,
                                 "invalid base64: length " + std::to_string(text.size()) + " is not a multiple of 4"));
  std::size_t pad = 0;
  // At most two "=" are stripped, so in "Z===" the third stays in the body and fails there as
  // misplaced padding. Stripping only from the end keeps the reported positions valid for the
  // whole text.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_body(text.substr(0, text.size() - pad), kStdTable);
}

vorn::Result<std::string, EncodingError> base64_decode_to_string(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

vorn::Result<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text) {
  // A lone last character holds 6 bits, too few for a byte. decode_body would not notice a lone
  // "A", whose bits are all zero, so the length has to be checked here.
  if (text.size() % 4 == 1)
    return std::unexpected(error(EncodingErrorKind::invalid_length,
                                 "invalid base64url: impossible length " + std::to_string(text.size())));
  return decode_body(text, kUrlTable);
}

}  // namespace vorn::platform::encoding
