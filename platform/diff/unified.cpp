/*
 * Turns two texts into a unified diff. unified_hunks numbers the lines so that equal lines share
 * an id, hands both id lists to compare, and has runs_of fold the resulting flags into kept and
 * changed runs. It then groups nearby changes into hunks, with range writing the header positions
 * and append_line the body. unified_diff puts the two label lines in front and joins the hunks.
 */
#include <string>
#include <unordered_map>

#include "platform/diff/diff.hpp"

namespace vorn::platform::diff {

namespace {

// One run of the edit script: `equal` lines kept from both sides, or a
// change that removes old[old_at, old_at + old_len) and adds
// new[new_at, new_at + new_len).
struct Run {
  bool equal;
  std::size_t old_at, old_len, new_at, new_len;
};

std::vector<Run> runs_of(const Changes& changes) {
  std::vector<Run> runs;
  const std::size_t n = changes.removed.size();
  const std::size_t m = changes.added.size();
  std::size_t i = 0, j = 0;
  // Kept and changed runs alternate, because each branch advances until its own condition ends.
  // This relies on both sides having the same number of unflagged entries: one left over on a
  // single side would match no inner loop, and the walk would stop advancing.
  while (i < n || j < m) {
    Run run{false, i, 0, j, 0};
    if (i < n && j < m && !changes.removed[i] && !changes.added[j]) {
      run.equal = true;
      while (i < n && j < m && !changes.removed[i] && !changes.added[j]) ++i, ++j;
      run.old_len = i - run.old_at;
      run.new_len = j - run.new_at;
    } else {
      while (i < n && changes.removed[i]) ++i;
      while (j < m && changes.added[j]) ++j;
      run.old_len = i - run.old_at;
      run.new_len = j - run.new_at;
    }
    runs.push_back(run);
  }
  return runs;
}

// GNU diff's range: "l" for one line, "l,s" otherwise, where an empty range
// names the line before it.
std::string range(std::size_t at, std::size_t len) {
  // Positions count from 0 here and from 1 in the output: at 4 gives "5" for one line, "5,3" for
  // three and "4,0" for none.
  if (len == 1) return std::to_string(at + 1);
  if (len == 0) return std::to_string(at) + ",0";
  return std::to_string(at + 1) + "," + std::to_string(len);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  // Lines bring their own newline. One without it gets a newline here, so that the marker starts
  // on a line of its own.
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<std::string> unified_hunks(std::string_view old_text, std::string_view new_text, std::size_t context) {
  const auto old_lines = split_lines_inclusive(old_text);
  const auto new_lines = split_lines_inclusive(new_text);
  // One map serves both sides, so the same line text gets the same id in each. The keys are views
  // into the two input texts, which outlive the map.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view line : lines)
      out.push_back(ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto a = number(old_lines);
  const auto b = number(new_lines);
  const std::vector<Run> runs = runs_of(compare(a, b));

  std::vector<std::string> hunks;
  std::size_t r = 0;
  while (r < runs.size()) {
    if (runs[r].equal) {
      ++r;
      continue;
    }
    // A hunk runs from this change to the last one that is separated from
    // its predecessor by at most 2 × context kept lines.
    std::size_t last = r;
    // With context 3, a gap of 6 kept lines joins two changes. A gap of 7 splits them into 3
    // trailing lines, 1 omitted and 3 leading, so hunks never overlap.
    while (last + 2 < runs.size() && runs[last + 1].equal && runs[last + 1].old_len <= 2 * context &&
           !runs[last + 2].equal)
      last += 2;
    const std::size_t lead = r > 0 ? std::min(context, runs[r - 1].old_len) : 0;
    const std::size_t trail = last + 1 < runs.size() ? std::min(context, runs[last + 1].old_len) : 0;
    const std::size_t old_start = runs[r].old_at - lead;
    // The same lead fits both sides, since the kept run before the change is equally long in each.
    const std::size_t new_start = runs[r].new_at - lead;
    const std::size_t old_end = runs[last].old_at + runs[last].old_len + trail;
    const std::size_t new_end = runs[last].new_at + runs[last].new_len + trail;

    std::string hunk =
        "@@ -" + range(old_start, old_end - old_start) + " +" + range(new_start, new_end - new_start) + " @@\n";
    for (std::size_t i = old_start; i < runs[r].old_at; ++i) append_line(hunk, ' ', old_lines[i]);
    for (std::size_t q = r; q <= last; ++q) {
      const Run& run = runs[q];
      if (run.equal) {
        for (std::size_t i = run.old_at; i < run.old_at + run.old_len; ++i) append_line(hunk, ' ', old_lines[i]);
        continue;
      }
      for (std::size_t i = run.old_at; i < run.old_at + run.old_len; ++i) append_line(hunk, '-', old_lines[i]);
      for (std::size_t j = run.new_at; j < run.new_at + run.new_len; ++j) append_line(hunk, '+', new_lines[j]);
    }
    const std::size_t tail_from = runs[last].old_at + runs[last].old_len;
    for (std::size_t i = tail_from; i < tail_from + trail; ++i) append_line(hunk, ' ', old_lines[i]);
    hunks.push_back(std::move(hunk));
    // This lands on the kept run after the hunk, which the loop skips but the next hunk still
    // reads for its lead.
    r = last + 1;
  }
  return hunks;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view from_label,
                         std::string_view to_label, std::size_t context) {
  // Equal texts yield no hunks, so the result is then just these two lines.
  std::string out = "--- " + std::string(from_label) + "\n+++ " + std::string(to_label) + "\n";
  for (const std::string& hunk : unified_hunks(old_text, new_text, context)) out += hunk;
  return out;
}

}  // namespace vorn::platform::diff
