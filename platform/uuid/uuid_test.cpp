/*
 * Checks parsing, printing, generation and ordering through the public interface. Accepted
 * spellings of one identifier must all come back as the same canonical text, and refused ones must
 * give an exact message. Generated values are tested for their fixed bits, for repeats and for
 * surviving a trip through text.
 */
#include "platform/uuid/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vorn::platform::uuid {
namespace {

// Every entry in the accepted list spells these same 16 bytes, so one expected string serves them
// all.
constexpr const char* kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(Uuid, ParsesEveryWrittenForm) {
  const char* forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8FAD5b-D9cb-469F-a165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    // An ASSERT rather than an EXPECT, because the lines below dereference the result and must not
    // run when parsing failed.
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->to_string(), kCanonical);
    EXPECT_EQ(u->to_simple_string(), "0f8fad5bd9cb469fa16570867728950e");
    EXPECT_TRUE(Uuid::is_valid(text));
  }
}

// The cases pin down the order of checks as well as the wording. Bad characters are reported
// before group lengths, so the two-byte UTF-8 letter after 35 good characters is named by its
// first byte at position 36.
TEST(Uuid, RefusesBadInput) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty text"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", "group 5 has 11 hex digits, expected 12 (form 8-4-4-4-12)"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", "group 5 has 13 hex digits, expected 12 (form 8-4-4-4-12)"},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", "group 1 has 9 hex digits, expected 8 (form 8-4-4-4-12)"},
      {"0f8fad5b-d9cb-469f-a16570867728950e", "group 4 has 16 hex digits, expected 4 (form 8-4-4-4-12)"},
      {"0f8fad5b-d9cb-469f-a165-7086-7728950e", "group 5 has 4 hex digits, expected 12 (form 8-4-4-4-12)"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e-", "expected 5 hyphen-separated groups (8-4-4-4-12), found 6"},
      {"0f8fad5b-d9cb-469f-a165", "expected 5 hyphen-separated groups (8-4-4-4-12), found 4"},
      {"0f8fad5bd9cb469fa16570867728950",
       "expected 32 hex digits or the hyphenated 8-4-4-4-12 form, found 31 characters"},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", "invalid character `g` at position 2 (expected a hex digit or `-`)"},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid character byte 0x20 at position 1 (expected a hex digit or `-`)"},
      {"0f8fad5b-d9cb-469f-a165-70867728950\xC3\xA9",
       "invalid character byte 0xc3 at position 36 (expected a hex digit or `-`)"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", "missing closing `}`"},
      {"{}", "group 1 has 0 hex digits, expected 8 (form 8-4-4-4-12)"},
      {"{0f8fad5bd9cb469fa16570867728950e}", "group 1 has 32 hex digits, expected 8 (form 8-4-4-4-12)"},
      {"urn:uuid:", "group 1 has 0 hex digits, expected 8 (form 8-4-4-4-12)"},
      {"urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
       "invalid character `{` at position 10 (expected a hex digit or `-`)"},
      {"uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid character `u` at position 1 (expected a hex digit or `-`)"},
  };
  // The trace prints the input text with a failure, which tells apart cases that run through the
  // same lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.message);
    EXPECT_FALSE(Uuid::is_valid(c.text));
  }
}

TEST(Uuid, V4SetsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    // Mask 0xC0 keeps the top two bits, which must be binary 10.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    std::string s = u.to_string();
    // Index 14 is the first digit of the third group: 8 + 1 + 4 + 1 characters come before it.
    EXPECT_EQ(s[14], '4');
    // Index 19 opens the fourth group. With its top bits fixed at 10, the nibble can only be 8, 9,
    // a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    // insert reports false in `second` for a string already in the set, so a repeat among the 200
    // values fails here.
    EXPECT_TRUE(seen.insert(s).second);
    auto back = Uuid::parse(s);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, u);
  }
}

TEST(Uuid, NilAndOrdering) {
  Uuid nil = Uuid::nil();
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  auto max = Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff");
  ASSERT_TRUE(max.has_value());
  EXPECT_FALSE(max->is_nil());
  // The defaulted comparison goes through the bytes from index 0, so the all-zero value sorts
  // before the all-0xFF one.
  EXPECT_LT(nil, *max);
  EXPECT_EQ(max->bytes[15], 0xFF);
}

}  // namespace
}  // namespace vorn::platform::uuid
