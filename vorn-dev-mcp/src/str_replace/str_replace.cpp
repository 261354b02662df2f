/*
 * Replaces an exact string in one text file, once or at each non-overlapping match, and answers
 * with a unified diff. The handler reads the call's arguments and passes them to run, which checks
 * sizes, loads the file, counts matches and projects the result's size before it builds the new
 * text and writes it. Each kInvalidParams refusal made in run comes before the write, so such an
 * edit leaves the file as it was. When nothing matches, the refusal may name the file line most
 * like the first line of old_str, scored by similarity.
 */
#include "vorn-dev-mcp/src/str_replace/str_replace.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <vector>

#include <sys/stat.h>

#include "platform/diff/diff.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/read_file/paths.hpp"

namespace vorn::dev_mcp::str_replace {

namespace {

namespace text = platform::text;

constexpr std::string_view kFields[] = {"path", "old_str", "new_str", "replace_all", "workdir"};

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "StrReplaceParams",
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "old_str": {"type": "string"},
    "new_str": {"type": "string"},
    "replace_all": {
      "description": "When true, replace ALL occurrences of old_str instead of requiring\nexactly one match.",
      "type": "boolean",
      "default": false
    },
    "workdir": {"type": ["string", "null"], "default": null}
  },
  "required": ["path", "old_str", "new_str"]
})";

// similarity and not_found_message must cut to this same length. With different cuts the byte
// bound could fall below the real score, and the best line would be skipped.
constexpr std::size_t kSimilarityBytes = 512;
constexpr double kHintThreshold = 0.6;
constexpr std::size_t kShownChars = 80;

// Non-overlapping occurrences from the left, at most `limit`.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle, std::size_t limit) {
  std::size_t count = 0;
  // Stepping by the needle's length keeps matches apart, so "aa" occurs once in "aaa". An empty
  // needle would make no progress; run refuses it beforehand.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos && count < limit;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

// The result's size in bytes: text + (new_len - old_len) * count, clamped to the int64 range on
// overflow. For example, 10485700 bytes with one match growing from 6 to 106 bytes project to
// 10485800.
std::int64_t saturating_projection(std::size_t text, std::size_t old_len, std::size_t new_len, std::size_t count) {
  using L = std::numeric_limits<std::int64_t>;
  // Both lengths become signed before the subtraction, since a shorter replacement gives a
  // negative growth: 6 bytes down to 2 is -4, which would wrap as size_t.
  const auto growth = static_cast<std::int64_t>(new_len) - static_cast<std::int64_t>(old_len);
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(growth, static_cast<std::int64_t>(count), &scaled))
    scaled = growth < 0 ? L::min() : L::max();
  std::int64_t total = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(text), scaled, &total)) total = scaled < 0 ? L::min() : L::max();
  return total;
}

// Finds the same matches as count_occurrences, left to right without overlap, so the reported
// count is the number of replacements made. The search runs over the original text only, so a
// replacement that contains the needle ("a" to "aa") is not matched again.
std::string replaced(std::string_view haystack, std::string_view needle, std::string_view with, bool all) {
  std::string out;
  out.reserve(haystack.size());
  std::size_t from = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, from)) {
    out.append(haystack.substr(from, at - from));
    out.append(with);
    from = at + needle.size();
    if (!all) break;
  }
  // The tail after the last match; with no match at all this copies the whole text.
  out.append(haystack.substr(from));
  return out;
}

// A byte-multiset bound on what a character diff can keep: every kept
// character keeps at least one byte on both sides.
std::size_t shared_bytes_bound(std::string_view a, std::string_view b) {
  std::array<std::uint32_t, 256> ha{}, hb{};
  // Iterating as unsigned char keeps bytes from 0x80 up as indexes 128 to 255 rather than negative
  // ones.
  for (unsigned char c : a) ++ha[c];
  for (unsigned char c : b) ++hb[c];
  std::size_t n = 0;
  // The order of bytes is ignored, so the sum can be too high but not too low: "abc" and "cab"
  // share 3 bytes, while a diff keeps only 2 characters.
  for (std::size_t i = 0; i < 256; ++i) n += std::min(ha[i], hb[i]);
  return n;
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string not_found_message(const std::string& path, std::string_view old_str, std::string_view file_text) {
  std::string shown(text::truncate_chars(old_str, kShownChars));
  // The ellipsis comes on top of the 80 characters: 100 letters are shown as 80 letters and the
  // ellipsis.
  if (text::count_chars(old_str) > kShownChars) shown += "\xE2\x80\xA6";
  std::string message = "old_str not found in " + path + ".\nold_str (truncated): " + text::quoted(shown);

  const auto old_lines = split_lines(old_str);
  // Only the first line of old_str is compared, trimmed so that indentation does not lower the
  // score. If it is blank there is nothing to compare and the message goes out without a hint.
  const std::string_view needle = old_lines.empty() ? std::string_view() : text::trim(old_lines.front());
  if (needle.empty()) return message;
  const std::string_view cut_needle = text::truncate_bytes(needle, kSimilarityBytes);
  double best = -1;
  // Lines are numbered from 1, so 0 still standing after the loop means that no line qualified.
  std::size_t best_line = 0;
  std::string_view best_text;
  const auto lines = split_lines(file_text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    // Skip lines that cannot beat what was found (a tie would win, as the
    // later line).
    if (line != needle) {
      const std::string_view cut = text::truncate_bytes(line, kSimilarityBytes);
      const double bound = static_cast<double>(shared_bytes_bound(cut, cut_needle)) /
                           static_cast<double>(std::max(cut.size(), cut_needle.size()));
      // The bound is cheap and spares a character diff: "abcxy" against "abcde" shares 3 of 5
      // bytes, 0.6, and is dropped here. The second test is strict, so a line that could still tie
      // goes on to be scored.
      if (bound <= kHintThreshold || bound < best) continue;
    }
    const double score = similarity(line, needle);
    if (score > kHintThreshold && score >= best) {
      best = score;
      best_line = i + 1;
      best_text = line;
    }
  }
  if (best_line == 0) return message;
  message += "\nHint: nearest match around line " + std::to_string(best_line) + " (similarity " + two_decimals(best) +
             "):\n  found:    " + text::quoted(best_text) + "\n  expected: " + text::quoted(needle);
  return message;
}

platform::async::awaitable<ToolAnswer> handle(ToolCall& call) {
  auto params = read_params(call);
  if (!params) co_return unreadable_arguments(params.error());
  // What a killed edit leaves is found by its record there.
  auto answer = run(call.state->working_directory(), *params, call.state->records_directory());
  if (!answer) co_return answer.error();
  co_return std::move(*answer);
}

}  // namespace

vorn::Result<StrReplaceParams, ParamError> read_params(const ToolCall& call) {
  ArgReader reader(call, kFields);
  StrReplaceParams p;
  reader.read("path", p.path);
  reader.read("old_str", p.old_str);
  reader.read("new_str", p.new_str);
  reader.read("replace_all", p.replace_all, false);
  reader.read("workdir", p.workdir);
  // The reads above are not checked one by one; finish yields either the filled params or the
  // error.
  return reader.finish(std::move(p));
}

double similarity(std::string_view a, std::string_view b) {
  // Equality is tested before the empty check and the cut, so two empty strings score 1.0 and the
  // division below has no zero divisor.
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  a = text::truncate_bytes(a, kSimilarityBytes);
  b = text::truncate_bytes(b, kSimilarityBytes);
  const std::size_t kept = platform::diff::common_chars(a, b);
  return static_cast<double>(kept) / static_cast<double>(std::max(a.size(), b.size()));
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path) {
  std::string out = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  for (const std::string& hunk : platform::diff::unified_hunks(old_text, new_text)) {
    // The limit counts the header and whole hunks. The note is added after the check, so a
    // truncated diff can exceed kMaxDiffBytes by the length of that note.
    if (out.size() + hunk.size() > kMaxDiffBytes) {
      out += "\n[diff truncated]\n";
      break;
    }
    out += hunk;
  }
  return out;
}

vorn::Result<std::string, ToolError> run(const std::filesystem::path& server_workdir, const StrReplaceParams& params,
                                         const std::filesystem::path& records) {
  if (params.old_str.empty()) return std::unexpected(ToolError{kInvalidParams, "old_str must not be empty"});
  if (params.old_str.size() > kMaxArgumentBytes || params.new_str.size() > kMaxArgumentBytes)
    return std::unexpected(
        ToolError{kInvalidParams, "old_str/new_str exceeds " + std::to_string(kMaxArgumentBytes) + " byte limit"});
  auto file = read_text_file(server_workdir, params.path, params.workdir);
  if (!file) return std::unexpected(file.error());
  // This form of the path is for messages and diff headers; the stat and the write use file->path
  // itself.
  const std::string path = text::to_valid_utf8(file->path.string());
  const std::string& old_text = file->text;

  // Without replace_all, two matches already prove that old_str is not unique, so counting stops
  // there.
  const std::size_t count =
      count_occurrences(old_text, params.old_str, params.replace_all ? std::numeric_limits<std::size_t>::max() : 2);
  if (count == 0) return std::unexpected(ToolError{kInvalidParams, not_found_message(path, params.old_str, old_text)});
  if (count > 1 && !params.replace_all)
    return std::unexpected(ToolError{kInvalidParams, "old_str matched multiple locations in " + path +
                                                         "; provide more surrounding context to make the match "
                                                         "unique."});
  // Projecting the size first refuses an oversized result before any memory is spent on building
  // it.
  const std::int64_t projected =
      saturating_projection(old_text.size(), params.old_str.size(), params.new_str.size(), count);
  if (projected > static_cast<std::int64_t>(kMaxTextFileBytes))
    return std::unexpected(ToolError{kInvalidParams, "result would exceed " + std::to_string(kMaxTextFileBytes) +
                                                         " byte limit (" + std::to_string(projected) +
                                                         " bytes projected)"});

  const std::string new_text = replaced(old_text, params.old_str, params.new_str, params.replace_all);
  // The file keeps its permission bits; the rename gives the path a new
  // inode, so owner and hard links are not carried over.
  struct stat st{};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
  // fails, the new file is readable and writable by its owner only.
  const mode_t mode = ::stat(file->path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  if (auto written = write_file_atomically(file->path, new_text, mode, records); !written)
    return std::unexpected(ToolError{kInternalError, "failed to write " + path + ": " +
                                                         platform::fs::os_error_reason(written.error().code.value())});

  const std::string counted = count == 1 ? "1 occurrence" : std::to_string(count) + " occurrence(s)";
  return "Replaced " + counted + " in " + path + ".\n\n" + unified_diff(old_text, new_text, path);
}

const ToolSpec kTool{
    "str_replace",
    "Atomic find-and-replace in a file. old_str must occur exactly once unless replace_all is true, in which case "
    "all occurrences are replaced. Returns a unified diff. Path resolved relative to workdir (defaults to server "
    "cwd). Prefer over sed/awk.",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::str_replace
