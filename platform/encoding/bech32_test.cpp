/*
 * Checks Bech32 encoding and decoding with valid strings, known bytes, long data and malformed
 * input. Valid strings are decoded and encoded again, which exercises both directions against a
 * fixed text. Rejected strings are compared by error kind, so the tests also depend on the order
 * in which bech32_decode makes its checks. The last tests cover the expected prefix and the
 * prefixes the encoder refuses.
 */
#include "platform/encoding/bech32.hpp"

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {
namespace {

// BIP-173 valid strings whose data part is a whole number of bytes.
TEST(Bech32, Bip173ValidStrings) {
  const std::string_view valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  // Output is always lower case, so "A12UEL5L" must come back as "a12uel5l". Two of the strings
  // have "1" inside the prefix and decode only if the last "1" is taken as the separator.
  for (std::string_view text : valid) {
    auto decoded = bech32_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().message();
    const std::string lower = vorn::platform::text::ascii::to_lower(text);
    auto again = bech32_encode(decoded->hrp, decoded->data);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, lower);
  }
}

TEST(Bech32, DecodesDataBytes) {
  auto decoded = bech32_decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hrp, "abcdef");
  // The 32 groups 0..31 in order are these 20 bytes.
  const std::vector<std::uint8_t> expected{0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6, 0x35, 0xcf,
                                           0x84, 0x65, 0x3a, 0x56, 0xd7, 0xc6, 0x75, 0xbe, 0x77, 0xdf};
  EXPECT_EQ(decoded->data, expected);
}

TEST(Bech32, NoNinetyCharacterLimit) {
  // 300 bytes are 2400 bits or 480 groups, so the text has 5 + 1 + 480 + 6 = 492 characters.
  const std::vector<std::uint8_t> data(300, 0xa5);
  auto text = bech32_encode("naddr", data);
  ASSERT_TRUE(text.has_value());
  EXPECT_GT(text->size(), 90u);
  auto back = bech32_decode(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, data);
}

TEST(Bech32, RejectsInvalidStrings) {
  struct Case {
    std::string_view text;
    EncodingErrorKind kind;
  };
  // Each text must pass the checks that come before the one it targets. "A1G7SGD8" is in a single
  // case and reaches the checksum, which fails because the prefix is lowered first. "li1dgmt3" has
  // five characters after the separator, one short of a checksum. The bytes 0xff, space and 0x7f
  // fall outside 33..126 and are refused by the first scan, before the separator is looked for.
  const Case cases[] = {
      {"a12uel5m", EncodingErrorKind::bad_checksum},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx", EncodingErrorKind::bad_checksum},
      {"A1G7SGD8", EncodingErrorKind::bad_checksum},  // checksum over the upper-case hrp
      {"a12UEL5L", EncodingErrorKind::mixed_case},
      {"pzry9x0s0muk", EncodingErrorKind::invalid_value},   // no separator
      {"1pzry9x0s0muk", EncodingErrorKind::invalid_value},  // empty hrp
      {"10a06t8", EncodingErrorKind::invalid_value},
      {"x1b4n0q5v", EncodingErrorKind::invalid_character},  // 'b' is not in the charset
      {"li1dgmt3", EncodingErrorKind::invalid_length},      // checksum too short
      {"de1lg7wt\xff", EncodingErrorKind::invalid_character},
      {"a1 2uel5l", EncodingErrorKind::invalid_character},
      {std::string_view("a1\x7f", 3), EncodingErrorKind::invalid_character},
  };
  for (const auto& c : cases) {
    auto r = bech32_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
  }
}

TEST(Bech32, RejectsNonZeroOrLongPadding) {
  // Valid checksums over the groups [1] (5 bits: no whole byte, too much
  // padding) and [0, 1] (one byte and the non-zero bits 01 left over).
  for (std::string_view text : {"a1pv7wwwr", "a1qpamnt9j"}) {
    auto r = bech32_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    // The kind matters: a bad checksum would also fail, but would not show that the padding was
    // examined.
    EXPECT_EQ(r.error().kind, EncodingErrorKind::invalid_padding) << text;
  }
  // Two groups are 10 bits: 8 form the byte and the remaining 2 are zero, which is accepted.
  auto zero = bech32_decode("a1qqqd87cq");  // [0, 0]: one zero byte, zero padding
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->data, std::vector<std::uint8_t>{0});
}

TEST(Bech32, ExpectedPrefix) {
  auto text = bech32_encode("npub", std::vector<std::uint8_t>(32, 1));
  ASSERT_TRUE(text.has_value());
  // The text itself is valid, so only the comparison of prefixes can fail.
  auto wrong = bech32_decode_expect(*text, "nsec");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, EncodingErrorKind::wrong_prefix);
  EXPECT_EQ(wrong.error().message(), "bech32: wrong prefix: expected \"nsec\", got \"npub\"");
  EXPECT_TRUE(bech32_decode_expect(*text, "npub").has_value());
}

TEST(Bech32, EncodeRejectsBadPrefix) {
  // Empty data is allowed, as in "a12uel5l", so each failure comes from the prefix: empty, upper
  // case, or holding a space, which is 32 and just below the range.
  EXPECT_FALSE(bech32_encode("", {}).has_value());
  EXPECT_FALSE(bech32_encode("Npub", {}).has_value());
  EXPECT_FALSE(bech32_encode("a b", {}).has_value());
}

}  // namespace
}  // namespace vorn::platform::encoding
