/*
 * Pins down the error texts, the tag constructor and the input validators that the builders share.
 * The validators run from one table, where each row holds a call and either the value or the full
 * error text expected. Checks that return nothing go through as_text, so that they fit the same
 * row type as those returning a string. Inputs sit on both sides of a length limit where there is
 * one, so an off-by-one change fails a named row.
 */
#include "vorn-sdk/builders/common.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::sdk::builders {
namespace {

// The texts are compared in full, so changing any wording or prefix in message() must be matched
// here.
TEST(SdkError, DisplayTexts) {
  struct Case {
    SdkError error;
    std::string message;
  } cases[] = {
      {SdkError::content_too_large(65536, 65537), "content exceeds maximum size of 65536 bytes (got 65537)"},
      {SdkError::invalid_tag("Empty tag"), "invalid tag: Empty tag"},
      {SdkError::emoji_too_long(), "emoji exceeds maximum length of 64 characters"},
      {SdkError::too_many_mentions(), "too many mentions (max 50)"},
      {SdkError::invalid_diff_metadata("x"), "invalid diff metadata: x"},
      {SdkError::invalid_input("bad key"), "invalid input: bad key"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // The invalid-input payload is the bare message, without the prefix.
  EXPECT_EQ(SdkError::invalid_input("bad key").text, "bad key");
}

TEST(Tag, EmptyListIsRefusedOthersCopied) {
  // The vector type is spelled out to choose that overload and to pass a list that really is
  // empty.
  auto empty = tag(std::vector<std::string>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, SdkError::Kind::InvalidTag);
  EXPECT_EQ(empty.error().message(), "invalid tag: Empty tag");

  auto one = tag({"-"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Tag{"-"}));
  // An empty string inside the list is kept in its place; only a list with no parts is refused.
  auto many = tag({"e", "id", "", "reply"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (Tag{"e", "id", "", "reply"}));

  // A refused append must leave the vector without a half-made entry.
  std::vector<Tag> tags;
  EXPECT_FALSE(append_tag(tags, std::vector<std::string>{}));
  EXPECT_TRUE(tags.empty());
}

// One validator call, with the value it must return or the error it must give.
struct CheckCase {
  // Shown by SCOPED_TRACE when a row fails, so it should tell the rows apart.
  std::string name;
  std::function<Result<std::string>()> run;  // value returned ("" for void checks)
  // Decides which way the row is judged: empty means the call must succeed, and a text means it
  // must fail with exactly that message.
  std::optional<std::string> error;          // full display text
  // Compared only when an error is expected. Rows for check_hex_len and check_content_size must
  // name their own kind; successful rows with a value spell out the default just to reach the next
  // field.
  SdkError::Kind kind = SdkError::Kind::InvalidInput;
  std::string value;
};

// Success becomes an empty string, which matches the default value of a row.
Result<std::string> as_text(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string();
}

// The lambdas capture these strings by reference, which holds because the rows are run before the
// test returns.
TEST(Validators, Table) {
  const std::string hex64 = std::string(32, 'a') + std::string(32, '0');
  const std::string upper64 = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const std::string lower64 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  // Keeps the length at 64 and spoils one digit, so a refusal can come only from the digit check
  // and not from the length.
  std::string g64 = lower64;
  g64[10] = 'g';
  const std::string commit40 = "0123456789ABCDEFabcd0123456789abcdef0123";
  using K = SdkError::Kind;
  // In "pubkey non-ascii", two characters are cut and a two-byte one is added, so 62 + 2 gives 64
  // bytes. The length test on bytes passes and the digit test has to refuse it. The "commit quote
  // escaped" row checks that a quote in the refused value is shown with a backslash.
  const std::vector<CheckCase> cases = {
      // check_pubkey_hex
      {"pubkey upper lowered",
       [&] { return check_pubkey_hex(upper64, "target_pubkey"); },
       {},
       K::InvalidInput,
       lower64},
      {"pubkey 63", [&] { return check_pubkey_hex(lower64.substr(1), "target_pubkey"); },
       "invalid input: target_pubkey must be a 64-character hex pubkey"},
      {"pubkey 65", [&] { return check_pubkey_hex(lower64 + "a", "pubkey"); },
       "invalid input: pubkey must be a 64-character hex pubkey"},
      {"pubkey with g", [&] { return check_pubkey_hex(g64, "target_pubkey"); },
       "invalid input: target_pubkey must be a 64-character hex pubkey"},
      {"pubkey non-ascii", [&] { return check_pubkey_hex(lower64.substr(2) + "\xc3\xa9", "k"); },
       "invalid input: k must be a 64-character hex pubkey"},
      // check_hex_exact
      {"exact upper lowered",
       [&] { return check_hex_exact(upper64, "report_event_id"); },
       {},
       K::InvalidInput,
       lower64},
      {"exact mixed", [&] { return check_hex_exact(hex64, "id"); }, {}, K::InvalidInput, hex64},
      {"exact short", [&] { return check_hex_exact("abc", "report_event_id"); },
       "invalid input: report_event_id must be a 64-character hex string"},
      {"exact g", [&] { return check_hex_exact(g64, "issue"); },
       "invalid input: issue must be a 64-character hex string"},
      // check_commit_hex keeps the case
      {"commit 40", [&] { return as_text(check_commit_hex(commit40, "commit")); }},
      {"commit 64 upper", [&] { return as_text(check_commit_hex(upper64, "commit")); }},
      {"commit 39", [&] { return as_text(check_commit_hex(commit40.substr(1), "commit")); },
       "invalid input: commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"" +
           commit40.substr(1) + "\")"},
      {"commit 41", [&] { return as_text(check_commit_hex(commit40 + "a", "euc")); },
       "invalid input: euc must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"" +
           commit40 + "a\")"},
      {"commit 63", [&] { return as_text(check_commit_hex(lower64.substr(1), "commit")); },
       "invalid input: commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"" +
           lower64.substr(1) + "\")"},
      {"commit quote escaped", [&] { return as_text(check_commit_hex("a\"b", "commit")); },
       "invalid input: commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "
       "\"a\\\"b\")"},
      // check_hex_len
      {"len 7 lower", [&] { return as_text(check_hex_len("abcdef0", 7, "commit_sha")); }},
      {"len 10 upper", [&] { return as_text(check_hex_len("ABCDEF0123", 7, "commit_sha")); }},
      {"len long", [&] { return as_text(check_hex_len(lower64 + lower64, 7, "commit_sha")); }},
      {"len 3", [&] { return as_text(check_hex_len("abc", 7, "commit_sha")); },
       "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"abc\")", K::InvalidDiffMetadata},
      {"len non-hex", [&] { return as_text(check_hex_len("abcdefz", 7, "parent_commit")); },
       "invalid diff metadata: parent_commit must be at least 7 hex characters (got \"abcdefz\")",
       K::InvalidDiffMetadata},
      {"len empty", [&] { return as_text(check_hex_len("", 7, "commit_sha")); },
       "invalid diff metadata: commit_sha must be at least 7 hex characters (got \"\")", K::InvalidDiffMetadata},
      // content size counts bytes
      {"content 65536", [&] { return as_text(check_content_size(std::string(65536, 'x'))); }},
      {"content 65537", [&] { return as_text(check_content_size(std::string(65537, 'x'))); },
       "content exceeds maximum size of 65536 bytes (got 65537)", K::ContentTooLarge},
      {"content 16385 four-byte chars",
       [&] {
         std::string s;
         // Four bytes each, so 16385 rounds give 65540 bytes, over the limit of 65536 although
         // there are far fewer characters. One round less would fit exactly.
         for (int i = 0; i < 16385; ++i) s += "\xf0\x9f\x98\x80";
         return as_text(check_content_size(s));
       },
       "content exceeds maximum size of 65536 bytes (got 65540)", K::ContentTooLarge},
      {"diff bound", [&] { return as_text(check_content_size(std::string(61441, 'x'), kMaxDiffContentBytes)); },
       "content exceeds maximum size of 61440 bytes (got 61441)", K::ContentTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called inside the loop, not while the table is built, so whatever fails within it is
    // reported under the row's name.
    auto r = c.run();
    if (c.error) {
      if (r) {
        // Records the failure and moves on, where an ASSERT would end the test and hide the later
        // rows. Skipping the rest also avoids asking a successful result for its error.
        ADD_FAILURE() << "expected error: " << *c.error;
        continue;
      }
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(r.error().kind, c.kind);
    } else {
      if (!r) {
        // Here the jump keeps *r from being read when there is no value.
        ADD_FAILURE() << "unexpected error: " << r.error().message();
        continue;
      }
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(Validators, EventIdHex) {
  EventId id{};
  // The cast keeps the low eight bits: i = 28 gives 252, or "fc", and i = 29 gives 261, which
  // wraps to 5 and must be written "05". The small values show that each byte takes two digits,
  // leading zero included.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 9);
  EXPECT_EQ(event_id_hex(id), "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17");
}

}  // namespace
}  // namespace vorn::sdk::builders
