/*
 * Exercises the shared input checks, the standard input and file readers, language guessing, diff
 * truncation and the mapping of builder errors. Most cases are small tables whose expected refusal
 * is compared word for word, because the wording is part of the contract between command groups.
 * user_refusal turns a Result into one comparable string, and with_stdin swaps descriptor 0 for a
 * pipe around a callback, so the reader tests run in-process. The quoting test depends on order:
 * it looks at the text shown before an id is accepted and again afterwards.
 */
#include "vorn-cli/src/validate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::validate {
namespace {

// Lowercase and 64 digits long. Tests derive bad input from it by dropping or adding a character,
// and derive a second spelling by raising the case.
const std::string kHex = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";

// Folds both outcomes into one string, so a table can list "(accepted)" beside refusal texts. A
// wrong category is recorded as a non-fatal failure and the text is still returned, so one bad row
// reports both problems.
template <class T>
std::string user_refusal(const Result<T>& r) {
  if (r) return "(accepted)";
  EXPECT_EQ(r.error().category(), CliError::Category::User);
  return r.error().text();
}

TEST(Validate, Uuids) {
  for (const char* ok : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E04F8941D39A0C0305E82C3301",
                         "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
    auto parsed = parse_uuid(ok);
    ASSERT_TRUE(parsed.has_value()) << ok;
    EXPECT_EQ(parsed->to_string(), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_TRUE(validate_uuid(ok).has_value()) << ok;
  }
  // The third entry is a valid UUID behind a space: input is not trimmed before parsing.
  for (const char* bad :
       {"", "3f2504e0", " 3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3f2504e0-4f89-41d3-9a0c-0305e82c330g"}) {
    auto parsed = parse_uuid(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().text().rfind("invalid UUID: ", 0), 0u);
    // The two functions word a refusal differently: parse_uuid appends the parser's reason,
    // validate_uuid appends the input itself. This line keeps the first from turning into the
    // second.
    EXPECT_NE(parsed.error().text(), std::string("invalid UUID: ") + bad) << "gives the parser's reason";
    EXPECT_EQ(user_refusal(validate_uuid(bad)), std::string("invalid UUID: ") + bad);
  }
  // The parser's reason follows the prefix once.
  const std::pair<const char*, const char*> reasons[] = {
      {"", "invalid UUID: empty text"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g",
       "invalid UUID: invalid character `g` at position 36 (expected a hex digit or `-`)"},
      {"3f2504e0-4f89-41d3-9a0c0305e82c3301", "invalid UUID: group 4 has 16 hex digits, expected 4 (form 8-4-4-4-12)"},
  };
  // Positions count from 1: the `g` is the last of 36 characters, so it is reported at 36, not 35.
  // In the last row the missing dash joins the groups of 4 and 12 digits, hence 16 digits in group
  // 4.
  for (const auto& [text, message] : reasons) EXPECT_EQ(user_refusal(parse_uuid(text)), message) << text;
}

TEST(Validate, EventIds) {
  // Different values at the two ends make a reversed byte order show up, and 0xaa gives letters,
  // so the uppercase spelling really differs from the lowercase one.
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xaa;
  bytes[31] = 0x99;
  const std::string hex = platform::encoding::hex_encode(bytes);
  const std::string note = platform::encoding::encode_note(bytes);
  const std::string upper = vorn::platform::text::ascii::to_upper(hex);
  for (const std::string& ok : {hex, upper, note, "nostr:" + note}) {
    auto id = parse_event_id(ok);
    ASSERT_TRUE(id.has_value()) << ok;
    EXPECT_EQ(*id, bytes);
  }
  // In order: 63 digits, 65 digits, 64 characters with one that is not hex, a note missing its
  // last character, the URI prefix before plain hex, a note relabelled as another kind of key, and
  // empty text. The prefix is thus accepted before the note form but not before hex.
  for (const std::string& bad : {hex.substr(1), hex + "0", "g" + hex.substr(1), note.substr(0, note.size() - 1),
                                 "nostr:" + hex, "npub1" + note.substr(5), std::string()}) {
    auto id = parse_event_id(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().category(), CliError::Category::User);
    EXPECT_EQ(id.error().text().rfind("invalid event ID: ", 0), 0u) << id.error().text();
  }
}

TEST(Validate, Hex64) {
  EXPECT_EQ(user_refusal(validate_hex64(kHex)), "(accepted)");
  std::string upper = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899";
  EXPECT_EQ(user_refusal(validate_hex64(upper)), "(accepted)");
  // The accented letter takes two bytes in UTF-8, so 62 + 2 passes a length check done in bytes.
  // The refusal has to come from the digit check.
  const std::string multibyte = kHex.substr(0, 62) + "é";  // 64 bytes, 63 characters
  for (const std::string& bad : {kHex.substr(1), kHex + "a", kHex.substr(1) + "g", multibyte, std::string()})
    EXPECT_EQ(user_refusal(validate_hex64(bad)), "must be a 64-character hex string: " + bad);
}

// What the checks accept is public from then on: stderr quotes it again;
// what they refuse stays withheld.
TEST(Validate, AcceptedIdsAreQuotedAgainOnStderr) {
  // This id shares nothing with kHex, so the two halves of the output below can be judged
  // separately.
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x5e;
  const std::string by_note = platform::encoding::hex_encode(bytes);
  const std::string upper = vorn::platform::text::ascii::to_upper(kHex);
  // The first id is listed in uppercase while the output below quotes it in lowercase, so both
  // withholding and release must work across letter case.
  const std::vector<std::string> words = {upper, kHex.substr(1), by_note, kHex + "a"};
  const TypedWords withheld(words);
  // The refusals run first to show that a failed check releases nothing: both ids are still
  // redacted in the next expectation.
  ASSERT_FALSE(validate_hex64(kHex.substr(1)));
  ASSERT_FALSE(parse_event_id(kHex + "a"));
  EXPECT_EQ(shown_on_stderr(kHex + " " + by_note), "[redacted] [redacted]");
  ASSERT_TRUE(validate_hex64(upper));
  // Accepted in its note form, yet it is the hex form that becomes quotable: what is released is
  // the id, not the characters typed.
  ASSERT_TRUE(parse_event_id("nostr:" + platform::encoding::encode_note(bytes)));
  EXPECT_EQ(shown_on_stderr(kHex + " " + by_note), kHex + " " + by_note);
  EXPECT_EQ(shown_on_stderr(user_refusal(validate_hex64(kHex.substr(1)))),
            "must be a 64-character hex string: [redacted]");
  // Still withheld although it begins with kHex, which has been accepted by now. Accepting an id
  // does not release a longer word that contains it.
  EXPECT_EQ(shown_on_stderr(kHex + "a"), "[redacted]");
}

TEST(Validate, RepoIds) {
  struct Case {
    std::string id;
    std::string refusal;
  };
  // Rows that break two rules pin the order of the checks. ".." is refused for its leading dot
  // rather than for containing "..", and "a..b c" for the ".." rather than for the space. Both
  // lengths at the limit, 64 and 65, are covered.
  const Case cases[] = {
      {"my-repo_1.0", "(accepted)"},
      {std::string(64, 'r'), "(accepted)"},
      {"", "repo ID must be 1-64 characters (got 0)"},
      {std::string(65, 'r'), "repo ID must be 1-64 characters (got 65)"},
      {".git", "repo ID must not start with '.'"},
      {"..", "repo ID must not start with '.'"},
      {"a..b", "repo ID must not contain '..'"},
      {"a b", "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a b"},
      {"a/b", "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a/b"},
      {"é", "repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): é"},
      {"a..b c", "repo ID must not contain '..'"},
  };
  for (const Case& c : cases) EXPECT_EQ(user_refusal(validate_repo_id(c.id)), c.refusal) << c.id;
}

TEST(Validate, ContentSize) {
  // The limit is inclusive: 65536 bytes pass and one more is refused.
  EXPECT_EQ(user_refusal(validate_content_size(std::string(65536, 'x'))), "(accepted)");
  EXPECT_EQ(user_refusal(validate_content_size(std::string(65537, 'x'))),
            "content exceeds maximum size (65537 > 65536 bytes)");
}

// Runs `body` with standard input reading `input` (or an unreadable descriptor).
template <class F>
void with_stdin(const std::optional<std::string>& input, F body) {
  // Keeps a second handle on the real standard input, since dup2 below closes descriptor 0 before
  // reusing it.
  const int saved = ::dup(STDIN_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  if (input) {
    // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
    // this call would block forever. Closing the write end afterwards is what lets the reader see
    // end of file.
    ASSERT_EQ(::write(fds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
  } else {
    ::close(fds[0]);
    ::dup2(fds[1], STDIN_FILENO);  // a write end cannot be read
  }
  // An ASSERT that fails inside the callback returns from the callback alone, so standard input is
  // still restored below.
  body();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  if (input)
    ::close(fds[0]);
  else
    ::close(fds[1]);
}

TEST(Validate, ReadOrStdin) {
  // Only the exact argument "-" means standard input. A dash with spaces around it, "--" and empty
  // text come back unchanged.
  for (const char* literal : {"--", "", "text", " - "}) EXPECT_EQ(read_or_stdin(literal), literal);
  with_stdin("piped\ntext\n", [] { EXPECT_EQ(read_or_stdin("-"), "piped\ntext\n"); });
  // Neither 0xff nor 0xfe can occur in UTF-8, so the bytes are read without trouble and then
  // refused.
  with_stdin("\xff\xfe", [] {
    auto r = read_or_stdin("-");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category(), CliError::Category::Other);
    EXPECT_EQ(r.error().text(), "failed to read stdin: stream did not contain valid UTF-8");
  });
  with_stdin(std::nullopt, [] {
    auto r = read_or_stdin("-");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category(), CliError::Category::Other);
    // Just the prefix is compared, because the rest is the system's own wording.
    EXPECT_EQ(r.error().text().rfind("failed to read stdin: ", 0), 0u);
  });
}

TEST(Validate, ReadFileOrStdin) {
  // Must be a writable array: mkstemp replaces the X characters in place, and the later calls use
  // the resulting name.
  char path[] = "/tmp/vorn-validate-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "file body\n", 10), 10);
  ::close(fd);
  EXPECT_EQ(read_file_or_stdin(path), "file body\n");
  with_stdin("from stdin", [] { EXPECT_EQ(read_file_or_stdin("-"), "from stdin"); });

  // The quotes inside the path come back escaped in the message. A file that cannot be opened is
  // category User, whereas a failed read of standard input is Other.
  auto missing = read_file_or_stdin("/nonexistent/dir/\"x\"");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().category(), CliError::Category::User);
  EXPECT_EQ(missing.error().text().rfind("failed to read \"/nonexistent/dir/\\\"x\\\"\": No such file or directory", 0),
            0u)
      << missing.error().text();

  // Mode "wb" empties the earlier content. 0xc3 opens a two-byte character and "(" cannot continue
  // one.
  std::FILE* f = std::fopen(path, "wb");
  std::fputs("\xc3(", f);
  std::fclose(f);
  auto not_utf8 = read_file_or_stdin(path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().text(),
            "failed to read \"" + std::string(path) + "\": stream did not contain valid UTF-8");
  ::unlink(path);
}

TEST(Validate, InferLanguage) {
  struct Case {
    const char* name;
    std::optional<std::string_view> language;
  };
  // Only the last dot counts, even one in a directory: "dir.d/file" is looked up as "d/file" and
  // "archive.tar.gz" as "gz". Without a dot the whole name is the key, which is why "dockerfile"
  // matches and "Dockerfile" does not.
  const Case cases[] = {
      {"src/main.rs", "rust"},
      {"app/View.tsx", "typescript"},
      {"README.markdown", "markdown"},
      {"dockerfile", "dockerfile"},
      {"Dockerfile", std::nullopt},
      {"MAIN.RS", std::nullopt},
      {"Makefile", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"x.hpp", "cpp"},
      {"a.h", "c"},
      {"s.scss", "css"},
      {"run.zsh", "bash"},
      {"c.yml", "yaml"},
      {"k.kts", "kotlin"},
      {"dir.d/file", std::nullopt},
      {"trailing.", std::nullopt},
      {"x.cs", "csharp"},
      {"page.htm", "html"},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_language(c.name), c.language) << c.name;
}

TEST(Validate, TruncateDiff) {
  ASSERT_EQ(kDiffTruncationNotice.size(), 42u);
  const std::string notice(kDiffTruncationNotice);
  struct Case {
    const char* name;
    std::string diff;
    std::size_t limit;
    TruncatedDiff expected;
  };
  // The second hunk header follows the line feed at offset 29. With a limit of 82 the notice
  // leaves 40 bytes, which reach into that header, so 29 bytes are kept and the result is 71 bytes
  // long.
  const std::string hunks = "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n@@ -9 +9 @@\n-p\n+q\n" + std::string(60, 'z');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Limits are written as 42 plus the room left for the diff. With room for 20, the last line feed
  // inside is at offset 17, so "line one\nline two" stays. A cut at offset 0 would keep nothing,
  // so a hunk header there is passed over for a later line feed.
  const Case cases[] = {
      {"fits", "short", 5, {"short", false}},
      {"cut at the last hunk header", hunks, 42 + 40, {hunks.substr(0, hunks.find("\n@@ -9")) + notice, true}},
      {"no hunk header: last line feed",
       "line one\nline two\nline three" + std::string(50, 'x'),
       42 + 20,
       {"line one\nline two" + notice, true}},
      {"no line feed: character boundary",
       [&] {
         // Twenty signs make 60 bytes, over the limit of 49. The room of 7 bytes holds two signs
         // (6 bytes), and the seventh byte would split the third.
         std::string s;
         for (int i = 0; i < 20; ++i) s += euro;
         return s;
       }(),
       42 + 7,
       {euro + euro + notice, true}},
      {"hunk header only at 0: last line feed", "\n@@ a\n" + std::string(60, 'b'), 42 + 10, {"\n@@ a" + notice, true}},
      {"line feed at 0", "\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 42 + 10, {notice, true}},
      {"limit below the notice", "a\nb\nc" + std::string(100, 'd'), 10, {notice, true}},
  };
  for (const Case& c : cases) {
    const TruncatedDiff got = truncate_diff(c.diff, c.limit);
    EXPECT_EQ(got, c.expected) << c.name;
    // The row with limit 10 is exempt: the notice is never shortened, so the result there is 42
    // bytes.
    if (c.limit >= 42) EXPECT_LE(got.text.size(), c.limit) << c.name;
  }
}

TEST(Validate, SdkErrors) {
  using sdk::builders::SdkError;
  const CliError input = sdk_err(SdkError::invalid_input("channel name must not be empty"));
  EXPECT_EQ(input.category(), CliError::Category::User);
  EXPECT_EQ(input.text(), "channel name must not be empty");
  // These errors also stem from input, yet they count as Other: only the invalid-input kind is
  // blamed on the user.
  for (const SdkError& e : {SdkError::content_too_large(65536, 70000), SdkError::invalid_tag("Empty tag"),
                            SdkError::too_many_mentions(), SdkError::emoji_too_long()}) {
    const CliError other = sdk_err(e);
    EXPECT_EQ(other.category(), CliError::Category::Other);
    EXPECT_EQ(other.code(), "error");
    EXPECT_EQ(other.exit_status(), 4);
    EXPECT_EQ(other.text(), e.message());
  }
}

}  // namespace
}  // namespace vorn::cli::validate
