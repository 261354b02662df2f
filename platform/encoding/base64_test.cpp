/*
 * Checks the Base64 functions against known vectors, by round trips, and with malformed input. The
 * standard decoder's failures are compared by error kind, which also pins the order of its checks,
 * while the URL-safe ones only have to fail. Inputs are chosen so that both alphabets and all
 * three tail lengths are exercised.
 */
#include "platform/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::encoding {
namespace {

// RFC 4648 section 10.
TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode_to_string(encoded);
    // The streamed text is evaluated only on failure, so error() is not called on a successful
    // result. ASSERT also ends the test before the dereference below.
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These 24 bits split into 62, 63, 62, 63, the only two values whose characters differ between
  // the alphabets.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_encode(std::string_view("fo")), "Zm8");
  auto back = base64url_decode("-_-_");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and on to 222 cycle through
  // tails of zero, one and two bytes.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    auto std_back = base64_decode(base64_encode(part));
    auto url_back = base64url_decode(base64url_encode(part));
    ASSERT_TRUE(std_back && url_back);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), std_back->begin(), std_back->end()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), url_back->begin(), url_back->end()));
  }
}

TEST(Base64, StrictStandardDecoding) {
  struct Case {
    std::string_view text;
    EncodingErrorKind kind;
  };
  // The length is checked before any character, so the newline in "Zm9v\n" is reported as a bad
  // length, while the space in the four-character "Zm 9" is reported as a bad character. The byte
  // 0xc3 checks that values above 127 index the table correctly.
  const Case cases[] = {
      {"Zg", EncodingErrorKind::invalid_length},     // padding missing
      {"Zg=", EncodingErrorKind::invalid_length},    // padding short
      {"Zg===", EncodingErrorKind::invalid_length},  // padding extra
      {"Zm8==", EncodingErrorKind::invalid_length},
      {"Z===", EncodingErrorKind::invalid_padding},  // three pad characters
      {"====", EncodingErrorKind::invalid_padding},
      {"Zg==Zg==", EncodingErrorKind::invalid_padding},  // padding in the middle
      {"Z=g=", EncodingErrorKind::invalid_padding},
      {"Zh==", EncodingErrorKind::invalid_padding},  // non-zero trailing bits
      {"Zm9=", EncodingErrorKind::invalid_padding},
      {"Zm9v\n", EncodingErrorKind::invalid_length},
      {"Zm 9", EncodingErrorKind::invalid_character},
      {"Zm-_", EncodingErrorKind::invalid_character},  // URL-safe alphabet
      {"Zm9\xc3", EncodingErrorKind::invalid_character},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("invalid base64")) << r.error().message();
  }
}

TEST(Base64, StrictUrlSafeDecoding) {
  // In order: two padded texts, an impossible length, standard-alphabet characters, two with
  // non-zero trailing bits, and a space.
  const std::string_view bad[] = {"Zg==", "Zm8=", "Z", "Zm+/", "Zh", "Zm9", "Zm 9"};
  for (std::string_view text : bad) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  EXPECT_TRUE(base64url_decode("Zm8").has_value());
  EXPECT_TRUE(base64url_decode("").has_value());
}

}  // namespace
}  // namespace vorn::platform::encoding
