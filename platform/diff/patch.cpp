/*
 * Turns the text of a unified diff into a Patch and applies such a Patch to a text. Parsing first
 * cuts the input into lines that remember their byte offset, then reads the file headers, then one
 * hunk after another, with a shared line index that each hunk body moves past its own lines.
 * Applying walks the old text once with a cursor, copying what lies between hunks and replacing
 * each preimage by its postimage. Both directions stop at the first error and return no partial
 * result.
 */
#include "platform/diff/patch.hpp"

#include <array>
#include <limits>
#include <utility>

#include "platform/diff/diff.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::diff {

namespace {

// A line of the patch text. The view points into the parsed text, which must outlive it; offset is
// the byte position of the line's start, kept for error messages. newline can be false only on the
// last line.
struct Line {
  std::string_view text;  // without its line feed
  bool newline = false;
  std::size_t offset = 0;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // "a\nb" gives "a" at offset 0 with a line feed and "b" at offset 2 without. A text that ends
    // in a line feed gets no extra empty line, because the loop stops once `at` reaches the size.
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      out.push_back({text.substr(at), false, at});
      break;
    }
    out.push_back({text.substr(at, end - at), true, at});
    at = end + 1;
  }
  return out;
}

std::string_view without_cr(std::string_view s) {
  // For header lines only. Body lines keep their carriage return, since they have to match the
  // target text byte for byte.
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

using Fail = std::unexpected<PatchParseError>;

Fail fail_at(std::size_t offset, std::string reason) { return Fail(PatchParseError{offset, std::move(reason)}); }
Fail fail(std::string reason) { return Fail(PatchParseError{std::nullopt, std::move(reason)}); }

bool is_git_extended_header(std::string_view line) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {"diff ",
                                                                 "index ",
                                                                 "old mode ",
                                                                 "new mode ",
                                                                 "deleted file mode ",
                                                                 "new file mode ",
                                                                 "similarity index ",
                                                                 "dissimilarity index ",
                                                                 "rename from ",
                                                                 "rename to ",
                                                                 "copy from ",
                                                                 "copy to ",
                                                                 "Binary files "};
  for (std::string_view prefix : kPrefixes)
    if (line.starts_with(prefix)) return true;
  return false;
}

// The name of a "--- " or "+++ " line: C-quoted as git writes unusual
// names, else up to the tab that starts a time stamp.
vorn::Result<std::string, PatchParseError> parse_filename(std::string_view s, std::size_t offset) {
  if (s.empty()) return fail_at(offset, "unable to parse filename");
  if (s.front() != '"') {
    // Spaces stay part of an unquoted name; without a tab, find returns npos and the whole rest is
    // the name.
    const std::string_view name = s.substr(0, s.find('\t'));
    if (name.empty()) return fail_at(offset, "unable to parse filename");
    for (char c : name) {
      // The cast matters where char is signed: bytes from 0x80 up, as in raw UTF-8 names, would be
      // negative there and fail the test below.
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) return fail_at(offset, "invalid char in unquoted filename");
    }
    return std::string(name);
  }
  std::string name;
  std::size_t i = 1;
  for (;;) {
    if (i >= s.size()) return fail_at(offset, "filename unterminated");
    const char c = s[i++];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) return fail_at(offset, "invalid unescaped character");
    if (c != '\\') {
      name += c;
      continue;
    }
    if (i >= s.size()) return fail_at(offset, "expected escaped character");
    const char e = s[i++];
    switch (e) {
      case '"':
        name += '"';
        break;
      case '\\':
        name += '\\';
        break;
      case 'a':
        name += '\a';
        break;
      case 'b':
        name += '\b';
        break;
      case 'f':
        name += '\f';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 't':
        name += '\t';
        break;
      case 'v':
        name += '\v';
        break;
      default: {
        // Three octal digits, the first at most 3: one byte.
        if (e < '0' || e > '3' || s.size() - i < 2) return fail_at(offset, "invalid escaped character");
        const char o1 = s[i];
        const char o2 = s[i + 1];
        if (o1 < '0' || o1 > '7' || o2 < '0' || o2 > '7') return fail_at(offset, "invalid escaped character");
        // For \303 this is 3 << 6 | 0 << 3 | 3 = 195, the byte 0xC3. A first digit above 3 would
        // not fit into a byte.
        name += static_cast<char>(((e - '0') << 6) | ((o1 - '0') << 3) | (o2 - '0'));
        i += 2;
      }
    }
  }
  const std::string_view rest = s.substr(i);
  if (!rest.empty() && rest.front() != '\t') return fail_at(offset, "unable to parse filename");
  return name;
}

// "start[,count]" at the front of `s`, consumed.
bool parse_range(std::string_view& s, std::uint64_t& start, std::uint64_t& count) {
  auto number = [&](std::uint64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(s[n] - '0');
      // Tests for overflow before multiplying. With twenty nines, the first nineteen fit, but that
      // value is above the limit of 1844674407370955160 for one more 9, so the number is refused
      // instead of wrapping.
      if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      out = out * 10 + digit;
      ++n;
    }
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
  };
  if (!number(start)) return false;
  count = 1;
  if (!s.empty() && s.front() == ',') {
    s.remove_prefix(1);
    if (!number(count)) return false;
  }
  return true;
}

vorn::Result<Hunk, PatchParseError> parse_hunk_header(const Line& line) {
  std::string_view s = without_cr(line.text);
  if (!s.starts_with("@@ -")) return fail_at(line.offset, "unable to parse hunk header");
  s.remove_prefix(4);
  Hunk hunk;
  if (!parse_range(s, hunk.old_start, hunk.old_count)) return fail_at(line.offset, "can't parse range");
  if (!s.starts_with(" +")) return fail_at(line.offset, "unable to parse hunk header");
  s.remove_prefix(2);
  if (!parse_range(s, hunk.new_start, hunk.new_count)) return fail_at(line.offset, "can't parse range");
  // Whatever follows the closing "@@", such as a section title, is ignored.
  if (!s.starts_with(" @@")) return fail_at(line.offset, "hunk header unterminated");
  return hunk;
}

// Where the hunk's old lines begin, 0-based: a hunk that removes or keeps
// nothing inserts after its start line.
std::uint64_t start_index(const Hunk& hunk) {
  // "-1,0" gives index 1, just after the first line, while "-8,2" gives index 7, the eighth line
  // itself.
  if (hunk.old_count == 0) return hunk.old_start;
  // Start 0 with a nonzero count must not wrap around in the unsigned subtraction. The parser lets
  // such a hunk through, and apply_patch refuses it.
  return hunk.old_start == 0 ? 0 : hunk.old_start - 1;
}

// The hunk body from lines[i]; i ends on the first line after it.
vorn::Result<void, PatchParseError> parse_hunk_body(const std::vector<Line>& lines, std::size_t& i, Hunk& hunk) {
  // The header's counts, not the look of the lines, decide where the body ends: a context line
  // uses up one of each, a removed line an old one, an added line a new one.
  std::uint64_t old_left = hunk.old_count;
  std::uint64_t new_left = hunk.new_count;
  bool marked = false;  // the last line already lost its line feed
  // Takes the line feed off the line stored last. A marker needs a line before it and may not
  // follow another marker; its wording after the backslash isn't examined.
  auto marker = [&](const Line& line) -> vorn::Result<void, PatchParseError> {
    if (hunk.lines.empty() || marked) return fail_at(line.offset, "unexpected 'No newline at end of file' line");
    std::string& last = hunk.lines.back().text;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    marked = true;
    return {};
  };
  while (old_left > 0 || new_left > 0) {
    if (i >= lines.size()) return fail("unexpected EOF");
    const Line& line = lines[i];
    const char first = line.text.empty() ? '\0' : line.text.front();
    if (first == '\\') {
      if (auto ok = marker(line); !ok) return ok;
      ++i;
      continue;
    }
    // Comes after the marker branch, so a marker may itself be the last line of the patch without
    // a line feed.
    if (!line.newline) return fail_at(line.offset, "missing newline");
    HunkLine entry;
    if (line.text.empty() || first == ' ') {
      // A blank context line may have lost its leading space on the way.
      if (old_left == 0 || new_left == 0) return fail_at(line.offset, "hunk header does not match hunk");
      --old_left;
      --new_left;
      entry.kind = HunkLine::Kind::context;
    } else if (first == '-') {
      if (old_left == 0) return fail_at(line.offset, "expected no more deleted lines");
      --old_left;
      entry.kind = HunkLine::Kind::removed;
    } else if (first == '+') {
      if (new_left == 0) return fail_at(line.offset, "expected no more inserted lines");
      --new_left;
      entry.kind = HunkLine::Kind::added;
    } else {
      return fail_at(line.offset, "unexpected line in hunk body");
    }
    // The first byte is the kind sign and is dropped. The line feed that lines_of cut off goes
    // back on, so that the text compares directly with the pieces split_lines_inclusive returns.
    entry.text = std::string(line.text.empty() ? line.text : line.text.substr(1));
    entry.text += '\n';
    hunk.lines.push_back(std::move(entry));
    marked = false;
    ++i;
  }
  // A marker for the final line stands after both counts have reached zero, where the loop no
  // longer looks.
  if (i < lines.size() && !lines[i].text.empty() && lines[i].text.front() == '\\') {
    if (auto ok = marker(lines[i]); !ok) return ok;
    ++i;
  }
  return {};
}

}  // namespace

std::vector<std::string_view> Hunk::preimage() const {
  // The views point into this hunk's own lines, so they hold only while the hunk lives and its
  // lines stay unchanged. The same goes for postimage.
  std::vector<std::string_view> out;
  for (const HunkLine& line : lines)
    if (line.kind != HunkLine::Kind::added) out.push_back(line.text);
  return out;
}

std::vector<std::string_view> Hunk::postimage() const {
  std::vector<std::string_view> out;
  for (const HunkLine& line : lines)
    if (line.kind != HunkLine::Kind::removed) out.push_back(line.text);
  return out;
}

std::string PatchParseError::message() const {
  if (offset) return "error parsing patch at byte " + std::to_string(*offset) + ": " + reason;
  return "error parsing patch: " + reason;
}

vorn::Result<Patch, PatchParseError> parse_patch(std::string_view text) {
  // These views refer to `text`, but names and hunk lines are copied into strings, so the returned
  // patch doesn't depend on it.
  const std::vector<Line> lines = lines_of(text);
  Patch patch;
  std::size_t i = 0;

  // Headers, and git's lines before them.
  for (; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const std::string_view s = without_cr(line.text);
    if (s.starts_with("@@")) break;
    if (s.starts_with("--- ")) {
      if (patch.old_name) return fail_at(line.offset, "multiple '---' lines");
      auto name = parse_filename(s.substr(4), line.offset);
      if (!name) return std::unexpected(std::move(name.error()));
      patch.old_name = std::move(*name);
    } else if (s.starts_with("+++ ")) {
      if (patch.new_name) return fail_at(line.offset, "multiple '+++' lines");
      auto name = parse_filename(s.substr(4), line.offset);
      if (!name) return std::unexpected(std::move(name.error()));
      patch.new_name = std::move(*name);
    } else if (!patch.old_name && !patch.new_name && is_git_extended_header(s)) {
      continue;
    } else {
      return fail_at(line.offset, "unable to parse hunk header");
    }
  }

  // Hunks, each after the one before it.
  while (i < lines.size()) {
    const Line& line = lines[i];
    if (line.text.empty()) {
      // Blank lines may trail the last hunk, and nothing else may follow them.
      std::size_t j = i;
      while (j < lines.size() && lines[j].text.empty()) ++j;
      // When something does follow, the error names the first blank line, not the line after the
      // gap.
      if (j == lines.size()) break;
      return fail_at(line.offset, "expected end of hunk");
    }
    const char first = line.text.front();
    // A body line here means the hunk holds more lines than its header counted. The "--- " line of
    // a second file ends up here as well.
    if (first == ' ' || first == '-' || first == '+' || first == '\\') {
      return fail_at(line.offset, "expected end of hunk");
    }
    auto hunk = parse_hunk_header(line);
    if (!hunk) return std::unexpected(std::move(hunk.error()));
    if (!patch.hunks.empty()) {
      const Hunk& before = patch.hunks.back();
      // Hunks may touch but not overlap or go back. After "@@ -3 +3 @@" the next old index must be
      // at least 2 + 1 = 3, so "@@ -1 +1 @@" with index 0 is refused.
      if (start_index(*hunk) < start_index(before) + before.old_count) {
        return fail_at(line.offset, "hunks not in order or overlap");
      }
    }
    ++i;
    if (auto body = parse_hunk_body(lines, i, *hunk); !body) return std::unexpected(std::move(body.error()));
    patch.hunks.push_back(std::move(*hunk));
  }
  return patch;
}

vorn::Result<std::string, std::size_t> apply_patch(std::string_view text, const Patch& patch) {
  const std::vector<std::string_view> lines = split_lines_inclusive(text);
  std::string out;
  // Index of the first old line not yet copied or replaced.
  std::uint64_t cursor = 0;
  for (std::size_t k = 0; k < patch.hunks.size(); ++k) {
    const Hunk& hunk = patch.hunks[k];
    const std::uint64_t at = start_index(hunk);
    const auto pre = hunk.preimage();
    if (hunk.old_count > 0 && hunk.old_start == 0) return std::unexpected(k + 1);
    // The order of the tests matters: at is known to be within lines.size() before it is
    // subtracted. Equality is allowed, so a pure insertion can go after the last line.
    if (at < cursor || at > lines.size() || pre.size() > lines.size() - at) return std::unexpected(k + 1);
    for (std::size_t j = 0; j < pre.size(); ++j)
      if (lines[at + j] != pre[j]) return std::unexpected(k + 1);
    for (std::uint64_t j = cursor; j < at; ++j) out += lines[j];
    for (std::string_view line : hunk.postimage()) out += line;
    // Counts in old lines, so lines added by one hunk don't shift the position of the next.
    cursor = at + pre.size();
  }
  // Copies the tail, which is the whole text when there are no hunks.
  for (std::uint64_t j = cursor; j < lines.size(); ++j) out += lines[j];
  return out;
}

}  // namespace vorn::platform::diff
