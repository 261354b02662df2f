/*
 * Runs patches through parsing and applying together and compares the final text, or a short
 * description of the failure, with what is expected. Tables cover accepted forms, hunks that don't
 * fit the text, and malformed patches with their exact messages. A last test feeds randomly edited
 * texts through unified_diff and back, which ties the writer and the reader of the format to each
 * other.
 */
#include "platform/diff/patch.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/diff/diff.hpp"

namespace vorn::platform::diff {
namespace {

// Folds success and both kinds of failure into one string, so that a table can expect any of them:
// the new text, "parse: " with the message, or "hunk " with the 1-based number of the hunk that
// didn't fit.
std::string patched(std::string_view text, std::string_view patch_text) {
  auto patch = parse_patch(patch_text);
  if (!patch) return "parse: " + patch.error().message();
  auto out = apply_patch(text, *patch);
  if (!out) return "hunk " + std::to_string(out.error());
  return *out;
}

TEST(Patch, AppliesWhatDiffAndGitWrite) {
  struct Case {
    const char* name;
    const char* text;
    const char* patch;
    const char* result;
  };
  const Case cases[] = {
      {"GNU header with time stamps", "a\nb\nc\n",
       "--- old\t2024-01-01 00:00:00.000000000 +0000\n+++ new\t2024-01-01 00:00:01.000000000 +0000\n"
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
       "a\nB\nc\n"},
      {"git extended headers", "a\nb\n",
       "diff --git a/x b/x\nindex 78981922..6b4e4f4c 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@ section\n-a\n+A\n b\n",
       "A\nb\n"},
      {"no header, counts left out", "a\n", "@@ -1 +1 @@\n-a\n+b\n", "b\n"},
      {"into an empty text", "", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
      {"to an empty text", "x\ny\n", "@@ -1,2 +0,0 @@\n-x\n-y\n", ""},
      {"last line without line feed", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n", "a\nc\n"},
      {"line feed taken away", "a\n", "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n", "a"},
      {"two hunks, the second after a shift", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
       "@@ -1,2 +1,3 @@\n 1\n+1.5\n 2\n@@ -8,2 +9,1 @@\n-8\n 9\n", "1\n1.5\n2\n3\n4\n5\n6\n7\n9\n"},
      {"blank context line without its space", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n", "a\n\nc\n"},
      {"pure insertion after a line", "a\nb\n", "@@ -1,0 +2 @@\n+x\n", "a\nx\nb\n"},
      {"quoted git name", "a\n", "--- \"a/t\\tb\\303\\251\"\n+++ \"b/t\\tb\\303\\251\"\n@@ -1 +1 @@\n-a\n+b\n", "b\n"},
      {"no hunk changes nothing", "a\n", "", "a\n"},
      {"blank lines after the last hunk", "a\n", "@@ -1 +1 @@\n-a\n+b\n\n\n", "b\n"},
      {"CRLF lines are kept as bytes", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\n-a\r\n+A\r\n b\r\n", "A\r\nb\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(patched(c.text, c.patch), c.result) << c.name;
}

TEST(Patch, RefusesWhatIsNotExactlyThere) {
  struct Case {
    const char* name;
    const char* text;
    const char* patch;
    const char* result;
  };
  const Case cases[] = {
      {"one line lower", "x\na\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "hunk 1"},
      {"the last line differs by its line feed", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "hunk 1"},
      {"past the end", "a\n", "@@ -2,1 +2,1 @@\n-b\n+c\n", "hunk 1"},
      {"second hunk", "a\nb\nc\nd\n", "@@ -1 +1 @@\n-a\n+A\n@@ -4 +4 @@\n-x\n+D\n", "hunk 2"},
      {"line 0 with lines", "a\n", "@@ -0,1 +0,1 @@\n-a\n+b\n", "hunk 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(patched(c.text, c.patch), c.result) << c.name;
}

TEST(Patch, ParseErrorsNameTheLineAndTheReason) {
  struct Case {
    const char* patch;
    const char* message;
  };
  // Offsets point at the start of the offending line: "@@ -1 +1 @@" with its line feed takes 12
  // bytes and "-a", "+b" with theirs 6 more, so the line after them is at byte 18. An unexpected
  // end has no line to name and so no offset.
  const Case cases[] = {
      {"@@ -1,2 +1,2 @@\n a\n", "error parsing patch: unexpected EOF"},
      {"@@ -1,2 +1,2 @@\n a\n-b", "error parsing patch at byte 19: missing newline"},
      {"--- a\n--- b\n", "error parsing patch at byte 6: multiple '---' lines"},
      {"--- a\n+++ b\n+++ c\n", "error parsing patch at byte 12: multiple '+++' lines"},
      {"--- \n", "error parsing patch at byte 0: unable to parse filename"},
      {"--- \"a\n", "error parsing patch at byte 0: filename unterminated"},
      {"--- a\x01"
       "b\n",
       "error parsing patch at byte 0: invalid char in unquoted filename"},
      {"--- \"a\\", "error parsing patch at byte 0: expected escaped character"},
      {"--- \"a\\q\"\n", "error parsing patch at byte 0: invalid escaped character"},
      {"--- \"a\x01\"\n", "error parsing patch at byte 0: invalid unescaped character"},
      {"hello\n", "error parsing patch at byte 0: unable to parse hunk header"},
      {"@@ -1,1 +1,1\n-a\n+b\n", "error parsing patch at byte 0: hunk header unterminated"},
      {"@@ -x +1 @@\n", "error parsing patch at byte 0: can't parse range"},
      {"@@ -1,99999999999999999999 +1 @@\n", "error parsing patch at byte 0: can't parse range"},
      {"@@ -3 +3 @@\n-c\n+C\n@@ -1 +1 @@\n-a\n+A\n", "error parsing patch at byte 18: hunks not in order or overlap"},
      {"@@ -1 +1 @@\n-a\n+b\n c\n", "error parsing patch at byte 18: expected end of hunk"},
      {"@@ -1,2 +1,1 @@\n-a\n-b\n b\n", "error parsing patch at byte 22: hunk header does not match hunk"},
      {"@@ -1,2 +1,2 @@\n-a\n-b\n-c\n", "error parsing patch at byte 22: expected no more deleted lines"},
      {"@@ -1,1 +1,1 @@\n+a\n+b\n", "error parsing patch at byte 19: expected no more inserted lines"},
      {"@@ -1,2 +1,1 @@\n a\n b\n", "error parsing patch at byte 19: hunk header does not match hunk"},
      {"@@ -1 +1 @@\n\\ No newline at end of file\n",
       "error parsing patch at byte 12: unexpected 'No newline at end of file' line"},
      {"@@ -1,2 +1,2 @@\n a\nxb\n", "error parsing patch at byte 19: unexpected line in hunk body"},
      {"@@ -1 +1 @@\n-a\n+b\n\nx\n", "error parsing patch at byte 18: expected end of hunk"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_patch(c.patch);
    // Has to be an assertion that ends the test, since the next line reads an error that exists
    // only on failure.
    ASSERT_FALSE(parsed) << c.patch;
    EXPECT_EQ(parsed.error().message(), c.message) << c.patch;
  }
}

TEST(Patch, AppliesTheDiffsOfThisLibrary) {
  // Our own unified diffs round-trip over random edits.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string a;
    std::string b;
    const int n = static_cast<int>(rng() % 30);
    // Each step offers a line to both texts, and each takes it three times out of four, with b
    // sometimes getting "x" instead. Six possible values make repeated lines common.
    for (int i = 0; i < n; ++i) {
      const std::string line = std::to_string(rng() % 6);
      if (rng() % 4 != 0) a += line + "\n";
      if (rng() % 4 != 0) b += (rng() % 5 == 0 ? "x" : line) + "\n";
    }
    if (rng() % 3 == 0 && !a.empty()) a.pop_back();
    if (rng() % 3 == 0 && !b.empty()) b.pop_back();
    SCOPED_TRACE(a + "|" + b);
    // Context runs from 0 to 3. With none, a pure insertion has an empty old range, which takes
    // the other branch of the start position.
    EXPECT_EQ(patched(a, unified_diff(a, b, "a", "b", static_cast<std::size_t>(rng() % 4))), b);
  }
}

}  // namespace
}  // namespace vorn::platform::diff
