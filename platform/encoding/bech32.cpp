/*
 * Converts between bytes and Bech32 text. Encoding regroups 8-bit bytes into 5-bit groups,
 * computes the checksum over prefix and groups, and writes prefix, "1", groups and six checksum
 * characters. Decoding runs the other way and converts back to bytes only after the checksum
 * holds. Both directions share hrp_checksum_start and polymod, so they agree on the checksum as
 * long as the prefix is lower case. The buffers of groups are wiped on the way out, since they may
 * hold key material.
 */
#include "platform/encoding/bech32.hpp"

#include <array>

#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {
namespace ascii = vorn::platform::text::ascii;
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<signed char, 128> make_rev() {
  std::array<signed char, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) {
    t[static_cast<unsigned char>(kCharset[i])] = static_cast<signed char>(i);
    const char c = kCharset[i];
    if (c >= 'a' && c <= 'z') t[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<signed char>(i);
  }
  return t;
}
// Has only 128 entries, so a byte must be known to be below 128 before it is used as an index.
constexpr auto kRev = make_rev();

// Feeds one 5-bit value into a 30-bit state: the top five bits are shifted out, and each one that
// was set folds its constant back in. v must be below 32.
std::uint32_t polymod(std::uint32_t chk, std::uint8_t v) {
  const std::uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ v;
  if (top & 1) chk ^= 0x3b6a57b2;
  if (top & 2) chk ^= 0x26508e6d;
  if (top & 4) chk ^= 0x1ea119fa;
  if (top & 8) chk ^= 0x3d4233dd;
  if (top & 16) chk ^= 0x2a1462b3;
  return chk;
}

// Feeds the high three bits of each character, a zero, then the low five bits: "a" (0x61) gives 3,
// 0, 1. The caller continues from the returned state with the data groups.
std::uint32_t hrp_checksum_start(std::string_view hrp) {
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod(chk, static_cast<std::uint8_t>(c >> 5));
  chk = polymod(chk, 0);
  for (char c : hrp) chk = polymod(chk, static_cast<std::uint8_t>(c & 31));
  return chk;
}

}  // namespace

vorn::Result<std::string, EncodingError> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  if (hrp.empty()) return std::unexpected(encoding_error(EncodingErrorKind::invalid_value, "bech32: empty prefix"));
  for (char c : hrp) {
    // Where char is signed, bytes above 127 are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 33 || c > 126 || ascii::is_upper(c))
      return std::unexpected(
          encoding_error(EncodingErrorKind::invalid_character, "bech32: invalid character in prefix"));
  }
  // 8-bit to 5-bit groups, zero-padded at the end.
  std::vector<std::uint8_t> groups;
  // The group count rounded up, so the vector never grows and leaves no copy of the data in a
  // freed buffer that the wipe would miss.
  groups.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // At most 4 pending bits plus 8 new ones make 12, hence the mask. The byte 0xff becomes the
    // groups 31 and 28, the latter being 111 with two zero bits added.
    acc = (acc << 8 | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>(acc >> bits & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));

  std::uint32_t chk = hrp_checksum_start(hrp);
  for (std::uint8_t g : groups) chk = polymod(chk, g);
  // Six zeros stand in for the checksum. The xor with 1 then makes the decoder's run over the
  // groups and the real checksum end at exactly 1.
  for (int i = 0; i < 6; ++i) chk = polymod(chk, 0);
  chk ^= 1;

  std::string out;
  out.reserve(hrp.size() + 1 + groups.size() + 6);
  out.append(hrp);
  out += '1';
  for (std::uint8_t g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[chk >> (5 * (5 - i)) & 31];
  // The data may be a secret key.
  secret::secure_wipe(groups);
  return out;
}

vorn::Result<Bech32Data, EncodingError> bech32_decode(std::string_view text) {
  bool has_lower = false, has_upper = false;
  // This scan must come before the table lookup: it bounds each byte to 33..126, which keeps the
  // index into kRev in range.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
      return std::unexpected(encoding_error(EncodingErrorKind::invalid_character,
                                            "bech32: invalid character at position " + std::to_string(i)));
    if (ascii::is_lower(c)) has_lower = true;
    if (ascii::is_upper(c)) has_upper = true;
  }
  if (has_lower && has_upper)
    return std::unexpected(encoding_error(EncodingErrorKind::mixed_case, "bech32: mixed upper and lower case"));

  // The last "1" is the separator, because a prefix may contain "1" while the data characters do
  // not.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos)
    return std::unexpected(encoding_error(EncodingErrorKind::invalid_value, "bech32: missing separator '1'"));
  if (sep == 0) return std::unexpected(encoding_error(EncodingErrorKind::invalid_value, "bech32: empty prefix"));
  if (text.size() - sep - 1 < 6)
    return std::unexpected(encoding_error(EncodingErrorKind::invalid_length, "bech32: too short for a checksum"));

  // The groups, and the bytes when decoding fails, may be a secret key.
  std::vector<std::uint8_t> groups;
  Bech32Data out;
  // Covers every return below, including the error ones. It must be declared after groups and out,
  // so that it is destroyed first, while both still exist.
  struct Wipe {
    std::vector<std::uint8_t>& groups;
    std::vector<std::uint8_t>& data;
    bool keep_data = false;
    ~Wipe() {
      secret::secure_wipe(groups);
      if (!keep_data) secret::secure_wipe(data);
    }
  } wipe{groups, out.data};
  out.hrp.reserve(sep);
  // The checksum is computed over the lower-case prefix, so all-upper input verifies like its
  // lower-case form.
  for (std::size_t i = 0; i < sep; ++i) out.hrp += ascii::to_lower(text[i]);

  groups.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    const int v = kRev[static_cast<unsigned char>(text[i])];
    if (v < 0)
      // The character itself is not shown: the text may be a secret key.
      return std::unexpected(encoding_error(EncodingErrorKind::invalid_character,
                                            "bech32: invalid character at position " + std::to_string(i)));
    groups.push_back(static_cast<std::uint8_t>(v));
  }

  std::uint32_t chk = hrp_checksum_start(out.hrp);
  for (std::uint8_t g : groups) chk = polymod(chk, g);
  if (chk != 1) return std::unexpected(encoding_error(EncodingErrorKind::bad_checksum, "bech32: bad checksum"));

  // The length check above guarantees at least these six checksum groups.
  groups.resize(groups.size() - 6);
  std::uint32_t acc = 0;
  int bits = 0;
  out.data.reserve(groups.size() * 5 / 8);
  for (std::uint8_t g : groups) {
    // At most 7 pending bits plus 5 new ones make 12.
    acc = (acc << 5 | g) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // At most 4 bits of zero padding are allowed.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(encoding_error(EncodingErrorKind::invalid_padding, "bech32: invalid padding bits"));
  // Set only once every check has passed; any earlier return wipes the bytes.
  wipe.keep_data = true;
  return out;
}

vorn::Result<std::vector<std::uint8_t>, EncodingError> bech32_decode_expect(std::string_view text,
                                                                            std::string_view expected_hrp) {
  auto decoded = bech32_decode(text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The checksum has already passed here, so the bytes are complete and are wiped before the error
  // is returned. The message shows the two prefixes but none of the data.
  if (decoded->hrp != expected_hrp) {
    secret::secure_wipe(decoded->data);
    return std::unexpected(encoding_error(
        EncodingErrorKind::wrong_prefix,
        "bech32: wrong prefix: expected \"" + std::string(expected_hrp) + "\", got \"" + decoded->hrp + "\""));
  }
  return std::move(decoded->data);
}

}  // namespace vorn::platform::encoding
