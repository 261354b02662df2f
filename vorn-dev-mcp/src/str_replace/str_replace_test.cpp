/*
 * Runs real edits on files in a scratch directory and checks the answer text, the resulting bytes
 * and the file's metadata. Most tests write a file with spit, call run through the edit helper and
 * read the file back with slurp. Diffs are also checked from outside, by letting the patch command
 * rebuild the new file from the old one. The refusal tests compare whole messages, so a change of
 * wording in the tool has to be repeated here. similarity is tested directly, without files.
 */
#include "vorn-dev-mcp/src/str_replace/str_replace.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/scratch_dir.hpp"
#include "vorn-dev-mcp/src/read_file/paths.hpp"

namespace vorn::dev_mcp::str_replace {
namespace {

namespace fs = std::filesystem;

// Binary mode writes the bytes unchanged, which the CRLF case relies on. The temporary stream
// closes at the end of the statement, so the content is on disk before the next step reads it.
void spit(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

class StrReplace : public ScratchDirTest {
 protected:
  // Relative paths resolve against root_, because workdir is left unset and root_ is passed as the
  // server's directory. The records argument keeps its empty default.
  vorn::Result<std::string, ToolError> edit(const std::string& path, std::string old_str, std::string new_str,
                                            bool all = false) {
    return run(root_, StrReplaceParams{path, std::move(old_str), std::move(new_str), all, std::nullopt});
  }
};

// GNU patch applied to a copy of the old file must give the new file.
TEST_F(StrReplace, DiffAppliesWithGnuPatch) {
  struct Case {
    const char* name;
    std::string before, old_str, new_str;
    bool all;
    // Written out by hand rather than computed, so the replacement is checked on its own before
    // the diff is.
    std::string after;
  };
  const std::string body = "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n";
  const Case cases[] = {
      {"start of file", body, "one\n", "ONE\nzero\n", false,
       "ONE\nzero\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n"},
      {"end of file", body, "ten\n", "TEN\n", false, "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nTEN\n"},
      {"no final newline", "a\nb\nc", "c", "C", false, "a\nb\nC"},
      {"final newline added", "a\nb\nc", "c", "c\n", false, "a\nb\nc\n"},
      {"final newline removed", "a\nb\nc\n", "c\n", "c", false, "a\nb\nc"},
      {"single line without newline", "only", "only", "changed", false, "changed"},
      {"replace_all over distant lines", body + body + body, "five", "5", true,
       "one\ntwo\nthree\nfour\n5\nsix\nseven\neight\nnine\nten\none\ntwo\nthree\nfour\n5\nsix\nseven\neight\nnine\nten"
       "\n"
       "one\ntwo\nthree\nfour\n5\nsix\nseven\neight\nnine\nten\n"},
      {"multi-line", body, "three\nfour\nfive\n", "3\n4\n", false, "one\ntwo\n3\n4\nsix\nseven\neight\nnine\nten\n"},
      {"lines removed", body, "two\nthree\n", "", false, "one\nfour\nfive\nsix\nseven\neight\nnine\nten\n"},
      {"crlf", "a\r\nb\r\nc\r\n", "b\r\n", "B\r\nbb\r\n", false, "a\r\nB\r\nbb\r\nc\r\n"},
      {"inside a line", body, "ve\nsi", "VE\nSI", false, "one\ntwo\nthree\nfour\nfiVE\nSIx\nseven\neight\nnine\nten\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "file.txt";
    const fs::path copy = root_ / "before.txt";
    const fs::path patched = root_ / "patched.txt";
    const fs::path diff_file = root_ / "change.diff";
    spit(file, c.before);
    // The edit overwrites file.txt, so a second copy of the old text is kept for patch to work
    // from.
    spit(copy, c.before);
    auto answer = edit("file.txt", c.old_str, c.new_str, c.all);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    ASSERT_EQ(slurp(file), c.after);
    // The first blank line ends the "Replaced ..." sentence; what follows it is the diff alone.
    const auto blank = answer->find("\n\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string diff = answer->substr(blank + 2);
    ASSERT_TRUE(diff.starts_with("--- a/" + file.string() + "\n+++ b/" + file.string() + "\n")) << diff;
    spit(diff_file, diff);
    // Removes the previous case's output, so a run of patch that writes nothing cannot pass on a
    // stale file.
    fs::remove(patched);
    // With --output, patch leaves before.txt alone and writes the result elsewhere. The test needs
    // a patch program that the shell can find.
    const std::string command =
        "patch --quiet --output='" + patched.string() + "' '" + copy.string() + "' '" + diff_file.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // patch exits with 0 only when all hunks apply, so a wrong line number or context that makes
    // it reject a hunk fails here, before the contents are compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << diff;
    EXPECT_EQ(slurp(patched), c.after) << diff;
  }
}

TEST_F(StrReplace, Answers) {
  spit(root_ / "foo.txt", "foo bar foo\n");
  auto once = edit("foo.txt", "bar", "baz");
  ASSERT_TRUE(once.has_value());
  const std::string path = (root_ / "foo.txt").string();
  EXPECT_EQ(*once, "Replaced 1 occurrence in " + path + ".\n\n--- a/" + path + "\n+++ b/" + path +
                       "\n@@ -1 +1 @@\n-foo bar foo\n+foo baz foo\n");
  // Works on the result of the edit above, "foo baz foo", where "foo" occurs twice.
  auto all = edit("foo.txt", "foo", "x", true);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->starts_with("Replaced 2 occurrence(s) in " + path + ".\n\n")) << *all;
  EXPECT_EQ(slurp(root_ / "foo.txt"), "x baz x\n");

  // Matches do not overlap: "aa" in "aaa" is one occurrence.
  spit(root_ / "a.txt", "aaa");
  // The match is taken from the left, so "aa" becomes "b" and the last "a" stays: "ba".
  ASSERT_TRUE(edit("a.txt", "aa", "b").has_value());
  EXPECT_EQ(slurp(root_ / "a.txt"), "ba");

  // The same text: the file is rewritten and the diff has no hunk.
  auto same = edit("a.txt", "ba", "ba");
  ASSERT_TRUE(same.has_value());
  const std::string a = (root_ / "a.txt").string();
  EXPECT_EQ(*same, "Replaced 1 occurrence in " + a + ".\n\n--- a/" + a + "\n+++ b/" + a + "\n");
}

TEST_F(StrReplace, Refusals) {
  spit(root_ / "foo.txt", "foo bar foo\n");
  const std::string path = (root_ / "foo.txt").string();
  struct Case {
    const char* name;
    std::string file, old_str, new_str;
    int code;
    std::string message;
  };
  // Both length cases are one byte over the limit, and run refuses them before it opens the file.
  // "foo" occurs twice in the file, which is enough for the several-matches refusal.
  const Case cases[] = {
      {"empty old_str", "foo.txt", "", "x", kInvalidParams, "old_str must not be empty"},
      {"old_str too long", "foo.txt", std::string(kMaxArgumentBytes + 1, 'x'), "", kInvalidParams,
       "old_str/new_str exceeds 1048576 byte limit"},
      {"new_str too long", "foo.txt", "foo", std::string(kMaxArgumentBytes + 1, 'x'), kInvalidParams,
       "old_str/new_str exceeds 1048576 byte limit"},
      {"several matches", "foo.txt", "foo", "x", kInvalidParams,
       "old_str matched multiple locations in " + path +
           "; provide more surrounding context to make the match unique."},
      {"missing file", "nope.txt", "foo", "x", kInvalidParams,
       "path not accessible: " + (root_ / "nope.txt").string() + " (No such file or directory (os error 2))"},
  };
  for (const Case& c : cases) {
    auto r = edit(c.file, c.old_str, c.new_str);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().text, c.message) << c.name;
  }
  // Checked once after the loop: none of the refused edits may have changed the file.
  EXPECT_EQ(slurp(root_ / "foo.txt"), "foo bar foo\n");
}

TEST_F(StrReplace, ResultLimit) {
  // 60 bytes below the limit, growing by 100: refused, file untouched.
  std::string big(kMaxTextFileBytes - 60, 'x');
  // "marker" replaces six bytes with six, so the size stays at 10485760 - 60 = 10485700 and the
  // marker occurs exactly once.
  big.replace(0, 6, "marker");
  spit(root_ / "big.txt", big);
  auto r = edit("big.txt", "marker", "marker" + std::string(100, 'y'));
  ASSERT_FALSE(r.has_value());
  // 10485700 + (106 - 6) = 10485800, which is 40 bytes over the limit.
  EXPECT_EQ(r.error().text, "result would exceed 10485760 byte limit (10485800 bytes projected)");
  EXPECT_EQ(fs::file_size(root_ / "big.txt"), kMaxTextFileBytes - 60);
  // No temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(StrReplace, NotFoundHints) {
  spit(root_ / "code.txt", "int main() {\n  return value;\n}\n  return value;\n  abcxy\n");
  const std::string path = (root_ / "code.txt").string();
  struct Case {
    const char* name;
    std::string old_str;
    std::string expected_tail;
  };
  // In the first case the diff keeps 12 of the 13 characters of "return valeu;", and 12 / 13 is
  // shown as 0.92. In the blank-line case "return value;" is in the file, but indented, so the
  // newline directly before it does not match; the blank first line then rules out a hint.
  const Case cases[] = {
      // Two equally close lines: the later one is named.
      {"nearest line, the later of two", "  return valeu;\nmore",
       "old_str (truncated): \"  return valeu;\\nmore\"\nHint: nearest match around line 4 (similarity 0.92):\n"
       "  found:    \"return value;\"\n  expected: \"return valeu;\""},
      // Three of five characters kept: exactly 0.6 gives no hint.
      {"exactly 0.6", "abcde", "old_str (truncated): \"abcde\""},
      {"nothing alike", "zzzz", "old_str (truncated): \"zzzz\""},
      {"first line blank", "\nreturn value;", "old_str (truncated): \"\\nreturn value;\""},
      {"long old_str cut to 80 characters", std::string(100, 'q'),
       "old_str (truncated): \"" + std::string(80, 'q') + "\xE2\x80\xA6\""},
  };
  for (const Case& c : cases) {
    auto r = edit("code.txt", c.old_str, "x");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, kInvalidParams);
    // The whole message is compared, so the cases without a hint also prove that none was added.
    EXPECT_EQ(r.error().text, "old_str not found in " + path + ".\n" + c.expected_tail) << c.name;
  }
}

TEST_F(StrReplace, KeepsModeFollowsLinksAndTruncatesLongDiffs) {
  const fs::path file = root_ / "mode.txt";
  spit(file, "hello\n");
  // Sets the mode explicitly, so the result does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  fs::create_symlink(file, root_ / "link.txt");
  // Edits through the link; the checks below expect the target to change and the link to remain
  // one.
  ASSERT_TRUE(edit("link.txt", "hello", "bye").has_value());
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  // A different inode shows that the file was replaced by a rename and not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_EQ(slurp(file), "bye\n");

  // Changes eight lines apart each make a hunk of their own.
  std::string text;
  // Builds 1500 groups of one "change" line and seven "keep" lines, 12000 lines in all, enough for
  // the diff to pass the limit.
  for (int i = 0; i < 1500; ++i) {
    text += "change\n";
    for (int k = 0; k < 7; ++k) text += "keep " + std::to_string(i * 10 + k) + "\n";
  }
  spit(root_ / "many.txt", text);
  auto r = edit("many.txt", "change\n", "changed\n", true);
  ASSERT_TRUE(r.has_value());
  const std::string diff = r->substr(r->find("\n\n") + 2);
  ASSERT_TRUE(diff.ends_with("\n[diff truncated]\n"));
  // The note is not counted against the limit, so it is taken off before the size is checked.
  const std::string kept = diff.substr(0, diff.size() - std::string("\n[diff truncated]\n").size());
  EXPECT_LE(kept.size(), kMaxDiffBytes);
  // Truncation drops a hunk only when it no longer fits, so the unused room is smaller than that
  // hunk. Hunks here are a few short lines, well under 200 bytes.
  EXPECT_GT(kept.size(), kMaxDiffBytes - 200);
  EXPECT_TRUE(kept.ends_with("\n")) << "only whole hunks";
}

TEST(Similarity, Scores) {
  EXPECT_EQ(similarity("same", "same"), 1.0);
  EXPECT_EQ(similarity("", "x"), 0.0);
  // The longest common subsequence is "ittn", 4 characters, over the 7 bytes of "sitting".
  EXPECT_DOUBLE_EQ(similarity("kitten", "sitting"), 4.0 / 7.0);
  // Characters over bytes: é is two bytes.
  EXPECT_DOUBLE_EQ(similarity("\xC3\xA9t\xC3\xA9", "\xC3\xA9t"), 2.0 / 5.0);
  // Only the first 512 bytes count.
  EXPECT_EQ(similarity(std::string(600, 'a') + "x", std::string(600, 'a') + "y"), 1.0);
}

}  // namespace
}  // namespace vorn::dev_mcp::str_replace
