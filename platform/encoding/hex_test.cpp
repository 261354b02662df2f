/*
 * Pins down the hex functions: lowercase output, input in either case, the kind and wording of
 * errors, and zeroed output after a failed decode. Malformed inputs are chosen so that each fails
 * at a known check or position.
 */
#include "platform/encoding/hex.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::encoding {
namespace {

TEST(Hex, EncodesLowercase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  // The explicit length makes this a string_view of two bytes; 0x80 is negative where char is
  // signed and must still encode as "80".
  EXPECT_EQ(hex_encode(std::string_view("\x7f\x80", 2)), "7f80");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
}

TEST(Hex, DecodesEitherCase) {
  auto lower = hex_decode("00abCDef");
  ASSERT_TRUE(lower.has_value()) << lower.error().message();
  EXPECT_EQ(*lower, (std::vector<std::uint8_t>{0x00, 0xab, 0xcd, 0xef}));
  EXPECT_TRUE(hex_decode("").has_value());
}

TEST(Hex, RejectsMalformedInput) {
  struct Case {
    std::string_view text;
    EncodingErrorKind kind;
    std::string_view message_part;
  };
  // Length is checked before characters, so all cases but the first have even length. The NUL case
  // passes its size, since a plain literal would end at the NUL and fail as odd length 1.
  const Case cases[] = {
      {"abc", EncodingErrorKind::invalid_length, "odd length 3"},
      {"0g", EncodingErrorKind::invalid_character, "'g' at position 1"},
      {"g0", EncodingErrorKind::invalid_character, "'g' at position 0"},
      {"00 1", EncodingErrorKind::invalid_character, "byte 0x20 at position 2"},
      {"0x00", EncodingErrorKind::invalid_character, "'x' at position 1"},
      {std::string_view("0\0", 2), EncodingErrorKind::invalid_character, "byte 0x00"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(Hex, FixedSizeDecode) {
  auto ok = hex_decode_fixed<4>("DEADbeef");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));

  // Too short, too long, right length with a bad last digit, and empty, which is valid for
  // hex_decode but not for a fixed size.
  for (std::string_view bad : {"deadbe", "deadbeef00", "deadbeeg", ""}) {
    auto r = hex_decode_fixed<4>(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(hex_decode_fixed<4>("deadbe").error().message(), "invalid hex: expected 8 characters, got 6");
}

TEST(Hex, DecodeIntoLeavesZerosOnFailure) {
  // Starts non-zero on purpose: "ab" is decoded into the first byte before '!' fails, and the
  // second still holds 0x22, so both a partial result and old content must be cleared.
  std::array<std::uint8_t, 2> out{0x11, 0x22};
  EXPECT_FALSE(hex_decode_into("ab!z", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0, 0}));
}

TEST(Hex, ShapePredicates) {
  EXPECT_TRUE(is_hex("00aAfF", 6));
  EXPECT_FALSE(is_hex("00aAfF", 4));
  EXPECT_FALSE(is_hex("00aAgF", 6));
  EXPECT_TRUE(is_hex_digits(""));
  EXPECT_TRUE(is_hex_digits("0123456789abcdefABCDEF"));
  EXPECT_FALSE(is_hex_digits("12 4"));
  EXPECT_FALSE(is_hex_digits("ab\xc3\xa9"));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("abc", 4));
  // The length is the expected 64, so only the last byte, outside ASCII, can cause the refusal.
  EXPECT_FALSE(is_lower_hex(std::string(63, 'a') + "\xc3", 64));
}

}  // namespace
}  // namespace vorn::platform::encoding
