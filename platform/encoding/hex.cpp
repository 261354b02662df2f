/*
 * Turns bytes into lowercase hex and hex of either case back into bytes. The public decoders check
 * the length first and then share decode_to, which relies on that check and reports the first bad
 * character. The predicates read the same lookup table as the decoders, so both agree on what a
 * digit is.
 */
#include "platform/encoding/hex.hpp"

#include <algorithm>
#include <array>

#include "platform/result/result.hpp"

namespace vorn::platform::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Table lookups: ids, keys and signatures are decoded on every verification,
// and random hex defeats branch prediction.
constexpr std::array<signed char, 256> make_nibbles() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10 + 16);  // flagged upper
  return t;
}
// Negative marks a character that is no digit; otherwise the low four bits are the value and bit 4
// flags an upper-case letter. 'a' is stored as 10 and 'A' as 26, and 26 & 15 is 10 again.
constexpr auto kNibbles = make_nibbles();

// Drops the upper-case flag but keeps the negative mark. The cast matters: where char is signed, a
// byte such as 0xc3 would index before the table.
int nibble(char c) {
  const int v = kNibbles[static_cast<unsigned char>(c)];
  return v < 0 ? v : (v & 15);
}

// Quotes visible ASCII and spells anything else as a byte value, so a space reads "byte 0x20" and
// control bytes stay out of the message.
EncodingError bad_char(std::string_view text, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  std::string shown = (c >= 0x21 && c < 0x7f) ? std::string("'") + text[pos] + "'"
                                              : "byte 0x" + std::string{kDigits[c >> 4], kDigits[c & 15]};
  return {EncodingErrorKind::invalid_character,
          "invalid hex character " + shown + " at position " + std::to_string(pos)};
}

// Needs an even text.size() and room for half of it in `out`. On failure the pairs before the bad
// one are already written, so callers must discard or clear the buffer.
vorn::Result<void, EncodingError> decode_to(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return std::unexpected(bad_char(text, i));
    const int lo = nibble(text[i + 1]);
    if (lo < 0) return std::unexpected(bad_char(text, i + 1));
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

vorn::Result<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::unexpected(
        EncodingError{EncodingErrorKind::invalid_length, "invalid hex: odd length " + std::to_string(text.size())});
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto r = decode_to(text, out.data()); !r) return std::unexpected(std::move(r.error()));
  return out;
}

vorn::Result<void, EncodingError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    std::fill(out.begin(), out.end(), 0);
    return std::unexpected(EncodingError{
        EncodingErrorKind::invalid_length,
        "invalid hex: expected " + std::to_string(out.size() * 2) + " characters, got " + std::to_string(text.size())});
  }
  auto r = decode_to(text, out.data());
  if (!r) std::fill(out.begin(), out.end(), 0);
  return r;
}

// A negative entry sets the sign bit of `acc` and no later OR can clear it, so one test after the
// loop is enough. Empty text leaves 0 and passes.
bool is_hex_digits(std::string_view text) {
  int acc = 0;
  for (char c : text) acc |= kNibbles[static_cast<unsigned char>(c)];
  return acc >= 0;
}

bool is_hex(std::string_view text, std::size_t len) { return text.size() == len && is_hex_digits(text); }

bool is_lower_hex(std::string_view text, std::size_t len) {
  if (text.size() != len) return false;
  // Upper-case digits carry bit 4, invalid characters are negative.
  int acc = 0;
  for (char c : text) acc |= kNibbles[static_cast<unsigned char>(c)];
  return acc >= 0 && (acc & 16) == 0;
}

}  // namespace vorn::platform::encoding
