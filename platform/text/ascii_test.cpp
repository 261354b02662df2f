#include "platform/text/ascii.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::platform::text::ascii {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Every byte value, the high half included (a negative char must never be
// classified as a letter or change under case mapping). The C library in the
// "C" locale is the oracle for the low half.
TEST(Ascii, ClassesAndCaseAgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool low = b < 0x80;
    SCOPED_TRACE(b);
    EXPECT_EQ(is_upper(c), low && std::isupper(b) != 0);
    EXPECT_EQ(is_lower(c), low && std::islower(b) != 0);
    EXPECT_EQ(is_alpha(c), low && std::isalpha(b) != 0);
    EXPECT_EQ(is_digit(c), low && std::isdigit(b) != 0);
    EXPECT_EQ(is_alnum(c), low && std::isalnum(b) != 0);
    EXPECT_EQ(is_hex_digit(c), low && std::isxdigit(b) != 0);
    EXPECT_EQ(to_lower(c), low ? static_cast<char>(std::tolower(b)) : c);
    EXPECT_EQ(to_upper(c), low ? static_cast<char>(std::toupper(b)) : c);
    EXPECT_EQ(hex_value(c) >= 0, is_hex_digit(c));
  }
}

TEST(Ascii, HexValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\xc3', -1}};
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_value(c), value) << c;
}

TEST(Ascii, WhiteSpaceAndTokenCharacters) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_white_space(c), std::string_view("\t\n\f\r ").find(c) != std::string_view::npos) << b;
  }
  EXPECT_FALSE(is_white_space('\v'));
  for (const char c : "!#$%&'*+-.^_`|~azAZ09"s) EXPECT_TRUE(is_token_char(c)) << c;
  for (const char c : "\"(),/:;<=>?@[\\]{} \t\x7f\x80"s) EXPECT_FALSE(is_token_char(c)) << c;
}

TEST(Ascii, CaseInsensitiveCompareAndPrefix) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;  // iequals(a, b), istarts_with(a, b)
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Content-Type", "content-type", true, true},
      {"WSS", "wss", true, true},
      {"wss", "ws", false, true},
      {"ws", "wss", false, false},
      {"npub1XYZ", "NPUB1", false, true},
      {"[", "{", false, false},                // 0x5B and 0x7B differ by 0x20 but are not letters
      {"\xc3\x89", "\xc3\xa9", false, false},  // only ASCII folds
      {"a\0b"sv, "A\0B"sv, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(istarts_with(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
  static_assert(iequals("Nostr", "nOSTR") && istarts_with("urn:UUID:x", "URN:uuid:"));
}

TEST(Ascii, WholeStringCaseMappingKeepsOtherBytes) {
  EXPECT_EQ(to_lower("Hello, W\xc3\x96RLD 42"), "hello, w\xc3\x96rld 42");
  EXPECT_EQ(to_upper("caf\xc3\xa9 ab-cd"), "CAF\xc3\xa9 AB-CD");
  std::string s = "MiXeD\x80";
  lower_in_place(s);
  EXPECT_EQ(s, "mixed\x80");
}

}  // namespace
}  // namespace vorn::platform::text::ascii
