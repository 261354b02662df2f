#pragma once
// Reading a unified diff of one file (as `diff -u` and git write it) and
// applying it exactly: every hunk at the line its header declares, its
// context and removed lines matching byte for byte, no fuzz and no search
// at other positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::diff {

struct HunkLine {
  enum class Kind { context, removed, added };
  Kind kind = Kind::context;
  // The line's text with its line feed, unless the patch marked it
  // "\ No newline at end of file".
  std::string text;

  bool operator==(const HunkLine&) const = default;
};

struct Hunk {
  std::uint64_t old_start = 0;  // 1-based; 0 with an empty old range
  std::uint64_t old_count = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_count = 0;
  std::vector<HunkLine> lines;

  // Context and removed lines, in order: what the hunk expects to find.
  std::vector<std::string_view> preimage() const;
  // Context and added lines, in order: what it leaves in their place.
  std::vector<std::string_view> postimage() const;
};

struct Patch {
  std::optional<std::string> old_name;  // from "--- ", unquoted
  std::optional<std::string> new_name;  // from "+++ "
  std::vector<Hunk> hunks;
};

struct PatchParseError {
  // The byte offset in the patch text of the line at fault, when one is.
  std::optional<std::size_t> offset;
  // One of: "unexpected EOF", "multiple '---' lines", "multiple '+++' lines",
  // "unable to parse filename", "filename unterminated", "invalid char in
  // unquoted filename", "expected escaped character", "invalid escaped
  // character", "invalid unescaped character", "unable to parse hunk
  // header", "hunk header unterminated", "can't parse range", "hunks not in
  // order or overlap", "hunk header does not match hunk", "expected end of
  // hunk", "expected no more deleted lines", "expected no more inserted
  // lines", "unexpected 'No newline at end of file' line", "unexpected line
  // in hunk body", "missing newline".
  std::string reason;

  // "error parsing patch at byte {offset}: {reason}" or
  // "error parsing patch: {reason}".
  std::string message() const;
};

// Lines before the first header or hunk may only be git's extended header
// lines ("diff --git", "index", mode, rename and similarity lines). A hunk
// must hold exactly the lines its header counts (an omitted count is 1),
// and a line cut short of its line feed is refused, so a truncated patch
// never reads as a shorter one. No hunk at all is a patch that changes
// nothing.
[[nodiscard]] vorn::Result<Patch, PatchParseError> parse_patch(std::string_view text);

// The text with every hunk applied at its declared position; the error is
// the 1-based number of the first hunk whose preimage is not there.
[[nodiscard]] vorn::Result<std::string, std::size_t> apply_patch(std::string_view text, const Patch& patch);

}  // namespace vorn::platform::diff
