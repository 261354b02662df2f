/*
 * Random short sequences go through compare and are held against a quadratic dynamic programming
 * table that serves as the oracle; one large input then runs the same function at a size where
 * such a table would be out of reach. The hunk tests compare whole output strings, so a wrong
 * count, marker or line ending shows up as a mismatch. The last tests pin down how text is cut
 * into lines and characters.
 */
#include "platform/diff/diff.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace vorn::platform::diff {
namespace {

// Length of a longest common subsequence, by dynamic programming.
std::size_t lcs_length(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // t[i][j] is the answer for the first i elements of a and the first j of b. Row 0 and column 0
  // stay zero because an empty prefix shares nothing, so both loops start at 1.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(Compare, KeepsALongestCommonSubsequence) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths start at 0, so empty sequences can come up. Every third round draws from two symbols
    // instead of five, which leaves more equally long subsequences to choose among.
    std::uniform_int_distribution<int> len(0, 24), sym(0, round % 3 == 0 ? 1 : 4);
    std::vector<std::uint32_t> a(len(rng)), b(len(rng));
    for (auto& x : a) x = sym(rng);
    for (auto& x : b) x = sym(rng);
    const Changes c = compare(a, b);
    ASSERT_EQ(c.removed.size(), a.size());
    ASSERT_EQ(c.added.size(), b.size());
    std::vector<std::uint32_t> kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!c.removed[i]) kept_a.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
      if (!c.added[j]) kept_b.push_back(b[j]);
    // Equal leftovers prove that the unmarked elements form a common subsequence; the length check
    // below proves that none is longer. Which elements were kept is left open, since several
    // answers can be equally good.
    ASSERT_EQ(kept_a, kept_b) << "round " << round;
    ASSERT_EQ(kept_a.size(), lcs_length(a, b)) << "round " << round;
  }
}

TEST(Compare, LargeInputsWithFewChanges) {
  std::vector<std::uint32_t> a(200000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> b = a;
  // The erase shifts what follows, so b[1000] holds 1001, and the insert brings the length back to
  // 200000. The removed flag is indexed in a, the added flag in b.
  b.erase(b.begin() + 1000);
  b.insert(b.begin() + 150000, 999999999u);
  const Changes c = compare(a, b);
  EXPECT_EQ(std::count(c.removed.begin(), c.removed.end(), true), 1);
  EXPECT_TRUE(c.removed[1000]);
  EXPECT_EQ(std::count(c.added.begin(), c.added.end(), true), 1);
  EXPECT_TRUE(c.added[150000]);
}

TEST(Unified, Hunks) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\n";
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    // `from` must occur in `s`: otherwise find returns npos and replace throws.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string old_text, new_text;
    std::vector<std::string> hunks;
  };
  const Case cases[] = {
      {"identical", "a\nb\n", "a\nb\n", {}},
      {"first line", ten, replace(ten, "l1\n", "first\n"), {"@@ -1,4 +1,4 @@\n-l1\n+first\n l2\n l3\n l4\n"}},
      {"last line", ten, replace(ten, "l10\n", "last\n"), {"@@ -7,4 +7,4 @@\n l7\n l8\n l9\n-l10\n+last\n"}},
      {"insert into an empty file", "", "new\n", {"@@ -0,0 +1 @@\n+new\n"}},
      {"delete everything", "a\nb\n", "", {"@@ -1,2 +0,0 @@\n-a\n-b\n"}},
      {"no final newline on both sides",
       "a\nb",
       "a\nc",
       {"@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"}},
      {"final newline added", "a\nb", "a\nb\n", {"@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"}},
      {"crlf lines keep their endings", "a\r\nb\r\n", "a\r\nc\r\n", {"@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"}},
      // Six kept lines between two changes: one hunk; seven: two.
      {"close changes merge",
       twenty,
       replace(replace(twenty, "l3\n", "x\n"), "l10\n", "y\n"),
       {"@@ -1,13 +1,13 @@\n l1\n l2\n-l3\n+x\n l4\n l5\n l6\n l7\n l8\n l9\n-l10\n+y\n l11\n l12\n l13\n"}},
      {"distant changes split",
       twenty,
       replace(replace(twenty, "l3\n", "x\n"), "l11\n", "y\n"),
       {"@@ -1,6 +1,6 @@\n l1\n l2\n-l3\n+x\n l4\n l5\n l6\n",
        "@@ -8,7 +8,7 @@\n l8\n l9\n l10\n-l11\n+y\n l12\n l13\n l14\n"}},
      {"pure insertion in the middle",
       "a\nb\nc\nd\n",
       "a\nb\nnew\nc\nd\n",
       {"@@ -1,4 +1,5 @@\n a\n b\n+new\n c\n d\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unified_hunks(c.old_text, c.new_text), c.hunks) << c.name;
}

TEST(Unified, HeaderAndHunks) {
  EXPECT_EQ(unified_diff("a\n", "b\n", "a/x", "b/x"), "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(unified_diff("a\n", "a\n", "a/x", "b/x"), "--- a/x\n+++ b/x\n");
}

TEST(Lines, SplitKeepsEndings) {
  EXPECT_EQ(split_lines_inclusive("a\r\nb\n\nc"), (std::vector<std::string_view>{"a\r\n", "b\n", "\n", "c"}));
  EXPECT_TRUE(split_lines_inclusive("").empty());
}

TEST(CommonChars, CountsCharactersNotBytes) {
  EXPECT_EQ(common_chars("kitten", "sitting"), 4u);
  EXPECT_EQ(common_chars("", "abc"), 0u);
  EXPECT_EQ(common_chars("h\xC3\xA9llo", "h\xC3\xA9lp"), 3u);  // h é l
  // The literals are split because a hex escape takes in every hex digit that follows, 'a'
  // included. The two invalid bytes become different numbers, so just the 'a' is common.
  EXPECT_EQ(common_chars("\xFF"
                         "a",
                         "\xFE"
                         "a"),
            1u);  // distinct invalid bytes
}

}  // namespace
}  // namespace vorn::platform::diff
