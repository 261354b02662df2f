#pragma once
// Shortest edit scripts between two sequences (Myers' O(ND) algorithm in
// its linear-space form, without heuristics or time limit), and the unified
// diff format of GNU diffutils built on them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::diff {

// Which elements of `a` are removed and which of `b` are added; the
// elements left unmarked form a longest common subsequence.
struct Changes {
  std::vector<bool> removed;  // one flag per element of a
  std::vector<bool> added;    // one flag per element of b
};

// Elements are compared as numbers; map lines or characters to numbers
// first (equal elements, equal numbers).
Changes compare(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The lines of `text`, each with its line feed; a last line without one is
// a line too.
std::vector<std::string_view> split_lines_inclusive(std::string_view text);

// The hunks of a unified diff from `old_text` to `new_text`, each a
// complete "@@ -l,s +l,s @@" block with `context` lines around its changes,
// in order. Lines without a final line feed are followed by
// "\ No newline at end of file". Identical texts give no hunk.
std::vector<std::string> unified_hunks(std::string_view old_text, std::string_view new_text, std::size_t context = 3);

// "--- <from>\n+++ <to>\n" and every hunk.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_label,
                         std::string_view to_label, std::size_t context = 3);

// The number of characters (Unicode scalar values; an invalid byte counts
// as one) that a shortest character-by-character edit script keeps.
std::size_t common_chars(std::string_view a, std::string_view b);

}  // namespace vorn::platform::diff
