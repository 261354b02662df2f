#include "platform/held/decoders.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/encoding/alphabets.hpp"
#include "platform/held/views.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::held {

namespace {

namespace ascii = platform::text::ascii;

int sextet(char c) { return platform::encoding::alphabets::kBase64[static_cast<unsigned char>(c)]; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The shortest line of a Base64 text wrapped with blanks for its line
// breaks: shorter ones are words of prose.
constexpr std::size_t kShortestWrappedLine = 16;

// The characters of the piece of a Base64 run at `at`: its letters and "=".
std::size_t base64_piece(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && (sextet(s[at + n]) >= 0 || s[at + n] == '=')) ++n;
  return n;
}

// Whether a Base64 run goes on past the blank at `at`, after a piece of
// `line` characters (wrapped lines joined by a blank: a header, a one-line
// field). Pieces as long as a wrapped line go on whatever their widths (a
// stream written in pieces), and so does a shorter last one; pieces
// shorter than a wrapped line are words of prose unless they all are as
// wide as one another (`width`, set at the first such blank), a shorter
// or longer one the last: after two pieces of the width, whatever words
// follow it.
// The first piece may be wider than the rest by a word glued before it
// ("abc" or "authorization" before the pieces): two pieces of one width
// after it set the width.
// With `chunked`, lines of any lengths go on (a stream cut where its
// writes ended).
// The same of the piece of `next` characters that ends at `next_end`.
bool base64_piece_joins(std::string_view s, std::size_t next_end, std::size_t line, std::size_t next,
                        std::size_t& width, bool chunked) {
  if (line >= kShortestWrappedLine && width == 0) return next <= line || next >= kShortestWrappedLine || chunked;
  if (width == 0) {
    width = line;
    if (next >= line) return next == line;
    std::size_t after = next_end;
    while (after < s.size() && is_blank(s[after])) ++after;
    const std::size_t following = after > next_end && after < s.size() ? base64_piece(s, after) : 0;
    if (following == next) width = next;
    // Else a shorter second piece is the last one when no piece follows.
    return following == next || following == 0;
  }
  // After one of the width, a shorter piece is the last, and so is one
  // longer by fewer letters than the width (a word glued after the last
  // piece, "…M2hrZ": the run decodes to the rest before the glued
  // letters); a word twice as long is prose.
  return line == width && next < 2 * width;
}

bool base64_joins_at_blank(std::string_view s, std::size_t at, std::size_t line, std::size_t& width, bool chunked) {
  if (line == 0 || at + 1 >= s.size() || sextet(s[at + 1]) < 0) return false;
  const std::size_t next = base64_piece(s, at + 1);
  return base64_piece_joins(s, at + 1 + next, line, next, width, chunked);
}

// The end of the Base64 run that starts at `from`: its characters, "="
// (a chunk's padding), line breaks with the indentation after them, and
// blanks that stand for line breaks. With `chunked`, lines of any lengths
// go on (a stream cut where its writes ended).
std::size_t base64_run_end(std::string_view s, std::size_t from, std::size_t& chars, bool chunked = false) {
  std::size_t i = from;
  chars = 0;
  std::size_t line = 0;   // characters of the run on this line
  std::size_t width = 0;  // of the short pieces joined by blanks
  while (i < s.size()) {
    if (sextet(s[i]) >= 0) {
      ++chars;
      ++line;
      ++i;
    } else if (s[i] == '=') {
      ++line;
      ++i;
    } else if (is_line_break(s[i])) {
      // Wrapped lines are as long as each other, the last one shorter: an
      // empty line, or a line longer than the one before ("config" above a
      // blob), begins a text of its own.
      std::size_t j = i;
      std::size_t breaks = 0;
      while (j < s.size() && is_line_break(s[j])) breaks += s[j++] == '\n' ? 1 : 0;
      while (j < s.size() && is_blank(s[j])) ++j;
      if (j == s.size() || sextet(s[j]) < 0 || (breaks > 1 && !chunked)) break;
      if (base64_piece(s, j) > line && !chunked) break;
      line = 0;
      i = j;
      continue;
    } else if (is_blank(s[i])) {
      // A run of blanks is one separator, and blanks before a line break
      // are the break's.
      std::size_t j = i;
      while (j < s.size() && is_blank(s[j])) ++j;
      if (j < s.size() && is_line_break(s[j])) {
        i = j;
        continue;
      }
      if (!base64_joins_at_blank(s, j - 1, line, width, chunked)) break;
      line = 0;
      i = j;
      continue;
    } else {
      break;
    }
  }
  return i;
}

// The bytes of a run read from its `skip`th character; a "=" ends a group,
// so chunks padded one by one read as one text.
std::string base64_decoded(std::string_view run, std::size_t skip) {
  std::string out;
  out.resize_and_overwrite(run.size(), [&](char* p, std::size_t) {
    std::size_t n = 0;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t seen = 0;
    for (const char c : run) {
      if (c == '=') {
        acc = 0;
        bits = 0;
        continue;
      }
      const int v = sextet(c);
      if (v < 0 || seen++ < skip) continue;
      acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        p[n++] = static_cast<char>((acc >> bits) & 0xff);
      }
    }
    return n;
  });
  return out;
}

std::string inflate_with(std::string_view data, int window_bits, bool whole);
bool could_start_deflate(std::string_view v);

// A raw deflate stream whose Base64 follows a word glued before it
// ("repos/abc…", no mark between) starts, in the reading of the run that
// is in step with it, a multiple of three bytes in, where the word's
// bytes end: each whole stream from there is a view of its own. Streams
// with a header are found wherever they start; this one has none.
void inflate_after_glued_word(std::string_view bytes, std::vector<std::string>& out, std::size_t shortest) {
  constexpr std::size_t kGluedBytes = 3 * kLongestGluedWord / 4;
  for (std::size_t at = 3; at < kGluedBytes && at + std::max<std::size_t>(shortest, 8) <= bytes.size(); at += 3) {
    if (!could_start_deflate(bytes.substr(at))) continue;
    std::string inflated = inflate_with(bytes.substr(at), -15, true);
    if (inflated.size() >= shortest) out.push_back(std::move(inflated));
  }
}

// Whether the bytes of `run`, at any alignment, show in its text as
// written as the Base64 of those bytes: one alphabet, and no "=" but at
// its end (chunks padded one by one are read across their padding).
bool reads_as_written(std::string_view run) {
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  bool standard = false;
  bool url_safe = false;
  for (const char c : run) {
    if (c == '=') return false;
    standard = standard || c == '+' || c == '/';
    url_safe = url_safe || c == '-' || c == '_';
  }
  return !(standard && url_safe);
}

// Hex digits and the marks between them that are Base64 characters too (a
// UUID, "a1b2/c3d4"): the hex decoder reads a run of these alone, and a
// secret's Base64 is never all of them.
bool hex_or_mark(char c) { return ascii::is_hex_digit(c) || c == '-' || c == '_' || c == '+' || c == '/'; }

// The decodings of one Base64 run of `chars` characters. Those of at most
// `written` bytes from a run that reads as written are left out: a secret
// that fills one is found among the Base64 forms of its bytes in the text
// as written, and nothing shorter than a Base64 run holds one below it.
void decode_base64_run(std::string_view run, std::size_t chars, std::vector<std::string>& out, std::size_t needed,
                       std::size_t shortest, std::size_t written) {
  if (chars < needed || std::ranges::all_of(run, hex_or_mark)) return;
  if (written > 0 && 3 * chars / 4 <= written && reads_as_written(run)) return;
  // The run may start with a word that is not its own ("repos/…",
  // "vorn-agent-…"): the text below starts at one of four places. A long
  // run is a document of its own, read from its start.
  const std::size_t places = chars < kLongestGluedRun ? 4 : 1;
  for (std::size_t skip = 0; skip < places; ++skip) {
    std::string bytes = base64_decoded(run, skip);
    if (places > 1) inflate_after_glued_word(bytes, out, shortest);
    if (bytes.size() >= shortest) out.push_back(std::move(bytes));
  }
  // And from just past the first few marks that may end such a word
  // ("example/", "SAMLRequest="): a stream with no header (raw
  // deflate) is read only from where it starts.
  constexpr std::size_t kGluedWordEnds = 4;
  std::size_t ends = 0;
  for (std::size_t p = 1; p < run.size() && p <= kLongestGluedWord && ends < kGluedWordEnds; ++p) {
    const char mark = run[p - 1];
    if (mark != '/' && mark != '-' && mark != '_' && mark != '+' && mark != '=') continue;
    if (sextet(run[p]) < 0 || run.size() - p < needed) continue;
    ++ends;
    std::string bytes = base64_decoded(run.substr(p), 0);
    if (bytes.size() >= shortest) out.push_back(std::move(bytes));
  }
}

// Runs shorter than `needed` characters, and runs of hex digits and marks
// alone (hex_or_mark), are left alone.
void decode_base64_runs(std::string_view view, std::vector<std::string>& out, std::size_t needed, std::size_t shortest,
                        std::size_t written = 0) {
  std::size_t i = 0;
  std::size_t chunked_end = 0;
  while (i < view.size()) {
    if (sextet(view[i]) < 0) {
      ++i;
      continue;
    }
    std::size_t chars = 0;
    const std::size_t end = base64_run_end(view, i, chars);
    decode_base64_run(view.substr(i, end - i), chars, out, needed, shortest, written);
    // Lines of other lengths after it: read as one run too, as a stream cut
    // into pieces, beside the texts of their own that they may be.
    if (i >= chunked_end) {
      std::size_t chunked_chars = 0;
      chunked_end = base64_run_end(view, i, chunked_chars, true);
      if (chunked_end > end) {
        decode_base64_run(view.substr(i, chunked_end - i), chunked_chars, out, needed, shortest, written);
      }
    }
    i = end;
  }
}

// The runs that could spell a whole secret of `shortest` bytes.
std::size_t base64_run_needed(std::size_t shortest) { return std::max(kShortestBase64Run, (4 * shortest + 2) / 3); }
std::size_t hex_run_needed(std::size_t shortest) { return std::max(kShortestHexRun, 2 * shortest); }

// What a writer puts between the bytes of a hex text: a blank, ":", ",",
// "-", ".", "%" (percent-encoding), "_", "|", "/", ";", "+".
constexpr std::array<bool, 256> kHexSeparators = [] {
  std::array<bool, 256> t{};
  for (const char c : std::string_view(" :,-.%_|/;+")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
constexpr bool is_hex_separator(char c) { return kHexSeparators[static_cast<unsigned char>(c)]; }

// What stands between two bytes of one hex run: at most four marks, where
// the blanks after a mark or a line break count as none (openssl ends its
// lines of bytes with ":" and indents the next; a dump made one line keeps
// the indentation after its " ; ").
struct HexGap {
  std::size_t marks = 0;
  bool after_mark = false;

  // Counts `c`, one of what may stand between the digits (a digit starts
  // the next gap afresh); false when the run ends at it.
  constexpr bool take(char c) {
    const bool blank = is_blank(c);
    marks += static_cast<std::size_t>(!(blank && after_mark));
    after_mark = after_mark || !blank;
    return marks <= 4;
  }
};

// Digits to bytes from nibble `skip`.
std::string bytes_of_digits(std::string_view digits, std::size_t skip) {
  std::string out;
  out.resize_and_overwrite(digits.size() / 2, [&](char* p, std::size_t) {
    std::size_t n = 0;
    for (std::size_t i = skip; i + 1 < digits.size(); i += 2)
      p[n++] = static_cast<char>(ascii::hex_value(digits[i]) * 16 + ascii::hex_value(digits[i + 1]));
    return n;
  });
  return out;
}

void push_digits(std::string_view digits, std::vector<std::string>& out, std::size_t needed) {
  if (digits.size() < needed) return;
  out.push_back(bytes_of_digits(digits, 0));
  // A glued digit shifts a short run; a long one is a dump of its own.
  if (digits.size() < kLongestGluedRun) out.push_back(bytes_of_digits(digits, 1));
}

// The hex digits of the run at `from`, with its separators, "0x" and "\x"
// left out; `end` is where it stops.
std::string hex_run_at(std::string_view s, std::size_t from, std::size_t& end) {
  std::string digits;
  // A plain run of digits, the common case, is taken at once.
  std::size_t plain = from;
  while (plain < s.size() && ascii::is_hex_digit(s[plain])) ++plain;
  if (plain == s.size() || !(is_hex_separator(s[plain]) || is_line_break(s[plain]) || s[plain] == '\t' ||
                             s[plain] == '\\' || (s[plain] | 0x20) == 'x')) {
    end = plain;
    return std::string(s.substr(from, plain - from));
  }
  std::size_t i = from;
  HexGap gap;
  while (i < s.size()) {
    const char c = s[i];
    if (ascii::is_hex_digit(c)) {
      // "0x" before a byte, its digits maybe on the next line.
      if (c == '0' && i + 2 < s.size() && (s[i + 1] | 0x20) == 'x' &&
          (ascii::is_hex_digit(s[i + 2]) || is_line_break(s[i + 2]) || is_blank(s[i + 2])) && digits.size() % 2 == 0) {
        i += 2;
      } else {
        digits += c;
        ++i;
      }
      gap = HexGap{};
    } else if ((is_hex_separator(c) || is_line_break(c) || c == '\t') && gap.take(c)) {
      ++i;
    } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'x' && gap.take(c)) {
      i += 2;
    } else {
      break;
    }
  }
  end = i;
  return digits;
}

// Whether a group of a dump's line stands at `at`, after blanks: an even
// number of digits, then a blank or the line's end.
bool dump_group_at(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && ascii::is_hex_digit(line[end])) ++end;
  return end > at && (end - at) % 2 == 0 && (end == line.size() || is_blank(line[end]) || line[end] == '\r');
}

// Where the offset of a dump's line ends (at ":" or the blank after it),
// after whatever stands before it on the line; npos when none does. It is
// the first run of four digits or more that a group follows, glued to a
// word or not ("Q000000 6e 73", od -Ax under a word): digits that no
// group follows end a word or a number of the text before the dump
// ("ref2024 00000000: 6e73", "code=-32602 00000100: 6e73").
std::size_t dump_offset_end(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!ascii::is_hex_digit(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && ascii::is_hex_digit(line[i])) ++i;
    if (i - start >= 4 && i < line.size()) {
      std::size_t j = i;
      if (line[j] == ':') ++j;
      if (j < line.size() && is_blank(line[j]) && dump_group_at(line, j)) return j;
    }
  }
  return std::string_view::npos;
}

// A dump's offset at the start of a line: four digits or more, then ":"
// or a blank, then a group of digits (od writes one blank after it).
bool dump_offset_at(std::string_view v, std::size_t at) {
  std::size_t j = at;
  while (j < v.size() && ascii::is_hex_digit(v[j])) ++j;
  if (j - at < 4 || j >= v.size() || (v[j] != ' ' && v[j] != ':')) return false;
  ++j;
  while (j < v.size() && v[j] == ' ') ++j;
  return j < v.size() && ascii::is_hex_digit(v[j]);
}

// The groups of a dump as read: their digits in the order printed, and
// with each group's bytes the other way round (od -tx4, xxd -e: words
// printed little-endian), when all groups but a shorter last one on a line
// are as wide as the first.
struct DumpGroups {
  std::string digits;
  std::string swapped;
  std::size_t width = 0;  // digits of the first group
  bool uniform = true;
  bool last_short = false;  // a shorter group ended the line before

  void add(std::string_view group) {
    if (width == 0) width = group.size();
    uniform = uniform && !last_short && group.size() <= width;
    last_short = group.size() < width;
    digits.append(group);
    for (std::size_t k = group.size(); k >= 2; k -= 2) swapped.append(group.substr(k - 2, 2));
  }
  void end_line() { last_short = false; }
};

// The offset of a dump's line at `at`, after blanks: four digits or more,
// then ":" or a blank, then a group.
bool dump_offset_here(std::string_view s, std::size_t at) {
  while (at < s.size() && is_blank(s[at])) ++at;
  return at < s.size() && ascii::is_hex_digit(s[at]) && dump_offset_at(s, at);
}

// Where a text column of `bytes` characters at `at`, just past a line's
// groups, ends: "|" around it (hexdump -C) or ">" and "<" (od -z) after
// the blanks that pad a short line, or two blanks before it (xxd: the
// column itself may begin with blanks); npos when none can stand there.
std::size_t text_column_end(std::string_view line, std::size_t at, std::size_t bytes) {
  std::size_t j = at;
  while (j < line.size() && is_blank(line[j])) ++j;
  if (j < line.size() && (line[j] == '|' || line[j] == '>')) {
    const char close = line[j] == '|' ? '|' : '<';
    const std::size_t end = j + 1 + bytes;
    if (end < line.size() && line[end] == close) return end + 1;
    // Else an xxd column whose first character is the mark (a dump's of a
    // dump: "|...00000110: 53").
    if (j - at != 2) return std::string_view::npos;
  }
  if (j - at < 2 || at + 2 + bytes > line.size()) return std::string_view::npos;
  return at + 2 + bytes;
}

// Whether what stands at `at` ends a line's groups: blanks, then the
// line's end (a redaction may have cut the column out) or its text column
// of `bytes` characters, maybe with other text after it (the dump quoted
// in a message).
bool ends_with_text_column(std::string_view line, std::size_t at, std::size_t bytes) {
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  if (at >= line.size()) return true;
  std::size_t j = at;
  while (j < line.size() && is_blank(line[j])) ++j;
  return j - at >= 2 && line.size() - j >= bytes;
}

// A line of a hex dump from `i`, just past its offset: groups of an even
// number of digits between single blanks, up to two blanks or a "|" (the
// text column). Gives where the next line's offset stands when the dump's
// line breaks became blanks (one line of many), else npos.
std::size_t dump_groups(std::string_view line, std::size_t i, DumpGroups& groups, std::size_t& read) {
  std::size_t count = 0;
  std::size_t line_digits = 0;
  bool gap_taken = false;
  bool bytes_only = true;
  std::size_t stop = line.size();
  while (i < line.size()) {
    const std::size_t before = i;
    std::size_t blanks = 0;
    while (i < line.size() && is_blank(line[i])) {
      ++i;
      ++blanks;
    }
    const std::size_t start = i;
    while (i < line.size() && ascii::is_hex_digit(line[i])) ++i;
    const std::size_t n = i - start;
    const bool ends = i == line.size() || is_blank(line[i]) || line[i] == '\r';
    // hexdump -C sets its eighth byte apart from the ninth; xxd -e right-
    // aligns a last group shorter than the others, the text column after
    // it. Two blanks anywhere else begin the text column.
    bool taken = blanks <= 1 || count == 0;
    if (!taken && !gap_taken && blanks == 2 && bytes_only && line_digits == 16 && n == 2) taken = gap_taken = true;
    if (!taken && groups.width > n && n > 0 && blanks - 1 + n == groups.width &&
        ends_with_text_column(line, i, (line_digits + n) / 2))
      taken = true;
    // A group wider than the dump's first is the next line's offset (od
    // -Ax: six digits) on a line that holds the dump's later lines.
    const bool offset = count > 0 && groups.width > 0 && n > groups.width;
    if (!taken || offset || n == 0 || n % 2 != 0 || !ends) {
      stop = before;
      break;
    }
    groups.add(line.substr(start, n));
    bytes_only = bytes_only && n == 2;
    line_digits += n;
    ++count;
  }
  groups.end_line();
  read = count;
  if (count == 0) return std::string_view::npos;
  // The next line may follow on this one: right after the groups (od), or
  // after the text column.
  if (stop + 1 < line.size() && is_blank(line[stop]) && !is_blank(line[stop + 1]) && dump_offset_here(line, stop))
    return stop;
  const std::size_t column = text_column_end(line, stop, line_digits / 2);
  if (column < line.size() && is_blank(line[column]) && dump_offset_here(line, column)) return column;
  // Or after a wider mark of the line break: a run of blanks (each line
  // padded before the breaks went), or " ; "; unless a text column ends
  // the line there (xxd's, which may read as a dump itself).
  if (column != std::string_view::npos &&
      line.find_first_not_of(" \t\r", std::min(column, line.size())) == std::string_view::npos)
    return std::string_view::npos;
  std::size_t mark = stop;
  while (mark < line.size() && is_blank(line[mark])) ++mark;
  const bool semicolon = mark < line.size() && line[mark] == ';';
  if (semicolon) ++mark;
  if ((semicolon || mark - stop >= 2) && dump_offset_here(line, mark)) return mark;
  return std::string_view::npos;
}

// One line of a dump, maybe one that holds the dump's later lines too.
bool dump_line(std::string_view line, DumpGroups& groups) {
  std::size_t i = dump_offset_end(line);
  bool any = false;
  while (i != std::string_view::npos) {
    std::size_t read = 0;
    const std::size_t next = dump_groups(line, i, groups, read);
    any = any || read > 0;
    if (next == std::string_view::npos) break;
    const std::size_t offset_end = dump_offset_end(line.substr(next));
    i = offset_end == std::string_view::npos ? offset_end : next + offset_end;
  }
  return any;
}

// The hex digits that begin and end `token`.
std::size_t hex_prefix(std::string_view token) {
  std::size_t n = 0;
  while (n < token.size() && ascii::is_hex_digit(token[n])) ++n;
  return n;
}
std::size_t hex_suffix(std::string_view token) {
  std::size_t n = 0;
  while (n < token.size() && ascii::is_hex_digit(token[token.size() - 1 - n])) ++n;
  return n;
}

// The widths of a little-endian word in digits: 2, 4 or 8 bytes.
bool is_word_width(std::size_t digits) { return digits == 4 || digits == 8 || digits == 16; }

// One reading of the words of `view` (word_dumps). With `restart`, two
// bare tokens in a row of one word width other than the run's begin a
// run of their own at the first of them; without, the first reading
// holds (a wider one is words glued together, a narrower one an offset).
// Gives whether such a pair stood in the view.
bool read_words(std::string_view view, bool restart, std::vector<std::string>& out) {
  std::string swapped;
  std::size_t width = 0;
  bool pair_seen = false;
  std::string_view other;    // the last bare token, of another word width
  std::size_t other_at = 0;  // swapped's size before it was read
  const auto flush = [&] {
    if (swapped.size() >= kShortestHexRun) out.push_back(bytes_of_digits(swapped, 0));
    swapped.clear();
    width = 0;
    other = {};
  };
  // hexdump glues the last word of a format's pass to the next one's first.
  const auto words = [&](std::string_view glued) {
    for (; !glued.empty(); glued.remove_prefix(width)) {
      for (std::size_t k = width; k >= 2; k -= 2) swapped.append(glued.substr(k - 2, 2));
    }
  };
  const auto fits = [&](std::size_t digits) {
    return digits % 2 == 0 && (width == 0 ? is_word_width(digits) : digits % width == 0);
  };
  std::size_t i = 0;
  while (i < view.size()) {
    if (is_blank(view[i]) || is_line_break(view[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < view.size() && !is_blank(view[i]) && !is_line_break(view[i])) ++i;
    const std::string_view token = view.substr(start, i - start);
    const std::size_t head = hex_prefix(token);
    if (head == token.size()) {
      const bool another = width != 0 && head != width && is_word_width(head);
      if (another && other.size() == head) {
        pair_seen = true;
        if (restart) {
          const std::string_view first = other;
          swapped.resize(other_at);
          flush();
          width = head;
          words(first);
        }
      } else if (another) {
        other = token;
        other_at = swapped.size();
      } else {
        other = {};
      }
      if (fits(head)) {
        if (width == 0) width = head;
        words(token);
      } else if (head < 4 || width == 0) {
        flush();
      }
      continue;
    }
    if (width != 0 && head > 0 && head % width == 0) words(token.substr(0, head));
    flush();
    const std::size_t tail = hex_suffix(token);
    if (is_word_width(tail)) {
      width = tail;
      words(token.substr(token.size() - tail));
    }
  }
  flush();
  return pair_seen;
}

}  // namespace

// Words of 2, 4 or 8 bytes, the same width throughout, with no offset (od
// -An -tx2/-tx4/-tx8, hexdump -e '4/4 "%08x "') or with one before each
// line and runs of blanks between the words (hexdump -x): these tools
// print each word little-endian, so each is read the other way round.
// Words are read across blanks and line breaks alike, so a dump whose
// line breaks became blanks reads as one; a word of another width among
// them is the next line's offset, or words glued together. Other text may
// be glued to the first word ("x6365736e", "dump:…") and to the last
// ("…00347376'"), but ends the words it touches. Numbers of another width
// may stand before the first ("+0100 2026" above a dump): where two of
// one width stand in a row, the view is also read as a run of that width
// from the first of them.
std::vector<std::string> word_dumps(std::string_view view) {
  std::vector<std::string> out;
  if (read_words(view, false, out)) (void)read_words(view, true, out);
  return out;
}

namespace {

// The data of each bech32 text ("naddr1…", "nprofile1…"): its characters
// after the last "1" as bytes, the checksum left out; the bytes of a TLV
// entity hold its identifier's text as written.
void decode_bech32_words(std::string_view view, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < view.size()) {
    if (!ascii::is_alpha(view[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < view.size() && ascii::is_alnum(view[i])) ++i;
    const std::string_view word = view.substr(start, i - start);
    const std::size_t one = word.rfind('1');
    if (one == std::string_view::npos || one == 0 || word.size() - one < 20) continue;
    const std::string_view data = word.substr(one + 1, word.size() - one - 1 - 6);
    std::string bytes;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    bool valid = true;
    for (const char c : data) {
      const int v = platform::encoding::alphabets::kBech32[static_cast<unsigned char>(c)];
      if (v < 0) {
        valid = false;
        break;
      }
      acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xfff;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    if (valid && bytes.size() >= 6) out.push_back(std::move(bytes));
  }
}

}  // namespace

namespace {

void decode_hex_runs(std::string_view view, std::vector<std::string>& out, std::size_t needed) {
  std::size_t i = 0;
  while (i < view.size()) {
    if (!ascii::is_hex_digit(view[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    const std::string digits = hex_run_at(view, i, end);
    push_digits(digits, out, needed);
    i = end > i ? end : i + 1;
  }
}

}  // namespace

std::vector<std::string> base64_runs(std::string_view view) {
  std::vector<std::string> out;
  decode_base64_runs(view, out, kShortestBase64Run, 6);
  return out;
}

std::vector<std::string> hex_runs(std::string_view view) {
  std::vector<std::string> out;
  decode_hex_runs(view, out, kShortestHexRun);
  return out;
}

namespace {

// An offset's digits as a number in `base`; nullopt when one is no digit
// of it.
std::optional<std::uint64_t> offset_value(std::string_view digits, std::uint64_t base) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(ascii::hex_value(c));
    if (digit >= base) return std::nullopt;
    n = n * base + digit;
  }
  return n;
}

// Whether the dump's offset at `at` may follow the one at `last`, from
// `least` to `widest` bytes past it: read in hex, octal (od's own) or
// decimal (od -Ad), whichever its digits all are; each of at most `count`
// digits.
bool offset_follows(std::string_view v, std::size_t last, std::size_t at, std::uint64_t widest, std::uint64_t least = 1,
                    std::size_t count = 16) {
  for (const std::uint64_t base : {16U, 8U, 10U}) {
    const auto value = [&](std::size_t from) -> std::optional<std::uint64_t> {
      std::uint64_t n = 0;
      for (std::size_t j = from; j < v.size() && j - from < count && ascii::is_hex_digit(v[j]); ++j) {
        const auto digit = static_cast<std::uint64_t>(ascii::hex_value(v[j]));
        if (digit >= base) return std::nullopt;
        n = n * base + digit;
      }
      return n;
    };
    const auto before = value(last);
    const auto now = value(at);
    if (before && now && *now >= *before + least && *now - *before <= widest) return true;
  }
  return false;
}

// The most bytes a dump's line shows, and the most characters a line
// takes for each, with room for its offset (xxd -g1's four: three in its
// groups, one in its text column).
constexpr std::uint64_t kWidestLine = 0x400;
constexpr std::size_t kWidestByte = 5;

// Whether a dump's line from `from`, just past its offset, to `to`, where
// the next line's offset is glued on with the line break deleted, shows
// as many bytes as one of `steps` (that offset's distance from the
// last): groups between blanks, the last one glued to that offset (od,
// hexdump: the size a dump ends at may be less by part of the last word,
// which hexdump pads), or groups and then a text column of as many
// characters as they show bytes (xxd).
bool glued_line_fits(std::string_view v, std::size_t from, std::size_t to, std::span<const std::uint64_t> steps) {
  const auto fits = [&](std::uint64_t bytes, std::uint64_t slack) {
    return std::ranges::any_of(steps, [&](std::uint64_t step) { return step <= bytes && step + slack > bytes; });
  };
  std::uint64_t bytes = 0;
  std::size_t i = from < to && v[from] == ':' ? from + 1 : from;
  while (i < to) {
    const std::size_t gap = i;
    while (i < to && is_blank(v[i])) ++i;
    if (i == gap) return false;
    // xxd's column begins two blanks past the groups, maybe with blanks.
    if (bytes > 0 && i - gap >= 2 && to - (gap + 2) == bytes && fits(bytes, 1)) return true;
    const std::size_t start = i;
    while (i < to && ascii::is_hex_digit(v[i])) ++i;
    const std::size_t n = i - start;
    if (n == 0 || n % 2 != 0 || (i < to && !is_blank(v[i]))) return false;
    bytes += n / 2;
    if (i == to) return fits(bytes, n / 2);
  }
  return false;
}

// Whether the `count` digits at `at`, glued to the line after the offset
// whose digits end at `last_end`, are the next line's offset: the last
// one plus the bytes that line shows, in hex, octal or decimal.
bool glued_offset_at(std::string_view v, std::size_t last_end, std::size_t at, std::size_t count) {
  if (at - last_end > kWidestLine * kWidestByte) return false;
  std::array<std::uint64_t, 3> steps{};
  std::size_t n = 0;
  for (const std::uint64_t base : {16U, 8U, 10U}) {
    const auto before = offset_value(v.substr(last_end - count, count), base);
    const auto now = offset_value(v.substr(at, count), base);
    if (before && now && *now > *before && *now - *before <= kWidestLine) steps.at(n++) = *now - *before;
  }
  return n > 0 && glued_line_fits(v, last_end, at, std::span(steps).first(n));
}

// Where, in the run of hex digits [from, to), the next line's offset
// stands when the dump's line breaks were deleted (the offset glued to
// the text column's last character or to the last group, a word maybe
// glued after the size the dump ends at), and its digits in `width`;
// npos when nowhere. `width` comes in as the last offset's, which may
// hold a word glued before the first one ("ab12" before "00000000").
std::size_t glued_offset_in(std::string_view v, std::size_t from, std::size_t to, std::size_t last_end,
                            std::size_t& width, bool first) {
  constexpr std::size_t kWidestOffset = 16;
  constexpr std::size_t kLongestGluedAfter = 16;
  for (const std::size_t count : {width, std::size_t{8}, std::size_t{7}, std::size_t{6}}) {
    if (count > kWidestOffset || count > to - from || (count != width && (!first || count > width))) continue;
    for (std::size_t at = to - count;; --at) {
      if (glued_offset_at(v, last_end, at, count)) {
        width = count;
        return at;
      }
      if (at == from || to - count - at >= kLongestGluedAfter) break;
    }
  }
  return std::string_view::npos;
}

// Whether the six digits before `end` are zeros: where a dump's first
// offset ends.
bool zeros_before(std::string_view v, std::size_t end) {
  constexpr std::size_t kZeros = 6;
  return end >= kZeros && v.substr(end - kZeros, kZeros).find_first_not_of('0') == std::string_view::npos;
}

// Where the text column of a dump's line would stand, [from, to), after
// the groups that follow its offset (which ends at `at`), and the bytes
// they show; from == to when two blanks do not end them.
struct LineColumn {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t bytes = 0;
};
LineColumn line_column(std::string_view v, std::size_t at) {
  if (at < v.size() && v[at] == ':') ++at;
  std::size_t digits = 0;
  std::size_t width = 0;
  bool wide_gap = false;
  std::size_t stop = at;
  while (true) {
    std::size_t j = stop;
    while (j < v.size() && is_blank(v[j])) ++j;
    std::size_t end = j;
    while (end < v.size() && ascii::is_hex_digit(v[end])) ++end;
    const std::size_t n = end - j;
    const bool group = n > 0 && n % 2 == 0 && (width == 0 || n == width) &&
                       (end == v.size() || is_blank(v[end]) || is_line_break(v[end]));
    // hexdump -C sets its ninth byte apart.
    const bool gap = j - stop == 1 || digits == 0 || (j - stop == 2 && !wide_gap && width == 2 && digits == 16);
    if (!group || !gap) break;
    wide_gap = wide_gap || (j - stop == 2 && digits > 0);
    width = n;
    digits += n;
    stop = end;
  }
  std::size_t from = stop;
  while (from < v.size() && is_blank(v[from])) ++from;
  if (digits == 0 || from - stop < 2 || from == v.size()) return {};
  const char close = v[from] == '|' ? '|' : '<';
  if ((v[from] == '|' || v[from] == '>') && from + 1 + digits / 2 < v.size() && v[from + 1 + digits / 2] == close)
    return {from, from + 1 + digits / 2, digits / 2};
  // xxd's starts two blanks past the groups, maybe with blanks of its own
  // (or after the blanks that pad a short line): what stands past both
  // those starts and before the first one's end is in it.
  const std::size_t to = stop + 2 + digits / 2;
  return to > from ? LineColumn{from, to, digits / 2} : LineColumn{};
}

// A dump made one line with a short run of blanks and punctuation where
// its line breaks were (" ; ", ";", " , ", a lone CR), or nothing: its own
// offsets, each past the one before, say where each line begins, and
// those runs become line breaks again. Runs of blanks alone are read as
// they stand.
std::optional<std::string> dump_lines_rejoined(std::string_view v) {
  constexpr std::size_t kLongestMark = 4;
  std::optional<std::string> out;
  std::vector<std::size_t> glued_breaks;  // where a line break goes in
  std::optional<std::size_t> last;        // where the last offset stands
  std::size_t last_end = 0;               // past its digits
  std::size_t last_digits = 0;
  LineColumn column;      // of the last offset's line
  bool first = false;     // the last offset is the dump's first
  bool followed = false;  // an offset has followed the dump's first
  bool line_start = true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\n') {
      line_start = true;
      continue;
    }
    if (last && !line_start && ascii::is_hex_digit(c) && !ascii::is_hex_digit(v[i - 1])) {
      std::size_t run_end = i;
      while (run_end < v.size() && ascii::is_hex_digit(v[run_end])) ++run_end;
      std::size_t width = last_digits;
      const std::size_t at = glued_offset_in(v, i, run_end, last_end, width, first);
      if (at != std::string_view::npos) {
        glued_breaks.push_back(at);
        last = at;
        last_end = at + width;
        last_digits = width;
        first = false;
        followed = true;
        column = line_column(v, last_end);
        i = run_end - 1;
        continue;
      }
    }
    // A word may be glued before the first offset ("x00000000:"), and its
    // digits read as the offset's ("ab1200000000:"): the next offset, as
    // wide as the tools print them (six digits or more), is read against
    // that many of the first one's last digits.
    constexpr std::size_t kNarrowestOffset = 6;
    const bool word_start = i == 0 || !ascii::is_alnum(v[i - 1]) || (!last && !ascii::is_hex_digit(v[i - 1]));
    const std::size_t digits = word_start ? hex_prefix(v.substr(i)) : 0;
    const bool here = digits > 0 && dump_offset_at(v, i);
    const std::size_t glued =
        first && last_digits > digits && digits >= kNarrowestOffset && here ? last_digits - digits : 0;
    // The dump's last offset may stand alone: the size it ends at, with
    // whatever glued after it (hex letters too: `longer`).
    const bool exact = last && digits + glued == last_digits;
    const bool longer = last && digits > last_digits && !here;
    if (digits == 0 || (!exact && !longer && !here)) {
      line_start = line_start && (is_blank(c) || !ascii::is_alnum(c));
      continue;
    }
    std::size_t mark = i;
    while (mark > 0 && i - mark < kLongestMark && v[mark - 1] != '\n' && !ascii::is_alnum(v[mark - 1])) --mark;
    // What follows a ":" is the first group after an offset, not one.
    const std::string_view between = v.substr(mark, i - mark);
    std::size_t last_mark = between.find_last_not_of(" \t");
    // A sign that ends the last line's text column is none: blanks alone
    // stand after it.
    if (last_mark != std::string_view::npos && mark + last_mark >= column.from && mark + last_mark < column.to)
      last_mark = std::string_view::npos;
    const bool joined = !line_start && mark > last_end && v[mark - 1] != '\n' && last_mark != std::string_view::npos &&
                        between[last_mark] != ':';
    // The next line's offset is as wide as the last, and a line's width
    // past it; where the last line's text column stands (a dump of a
    // dump from another offset shows the inner one's there), its bytes
    // past it exactly.
    const bool alone = exact && (i + digits == v.size() || !ascii::is_alnum(v[i + digits]));
    const std::size_t width = longer ? last_digits : digits;
    const bool in_column = i >= column.from && i < column.to;
    const bool follows =
        (exact || longer) && offset_follows(v, *last + glued, i, in_column ? column.bytes : kWidestLine,
                                            in_column ? column.bytes : 1, longer ? last_digits : 16);
    const bool offset = !last || (line_start && (here || alone)) || (joined && follows);
    // One after blanks alone is the next line's too, its blanks kept: the
    // offsets after it follow it, not the first.
    const bool blanks_only = !line_start && exact && last_mark == std::string_view::npos && mark > last_end && follows;
    // A first offset that nothing followed was a number before a word
    // ("-32602 error"): a dump's own first offset, its zeros, begins the
    // dump on a line of its own. One in the first line's text column is
    // an inner dump's (a dump of a dump from another offset, xxd -o).
    const bool restart = !offset && !blanks_only && !in_column && here && last && !followed &&
                         zeros_before(v, i + digits) && !zeros_before(v, last_end);
    if (restart) glued_breaks.push_back(i);
    // The break stands where the mark's last sign does: blanks before it
    // may end the line above (its text column's last characters).
    if (offset && last && !line_start) {
      if (!out) out.emplace(v);
      out->replace(mark, i - mark, i - mark, ' ');
      (*out)[mark + last_mark] = '\n';
    }
    line_start = false;
    const std::size_t start = i;
    while (i + 1 < v.size() && ascii::is_hex_digit(v[i + 1])) ++i;
    if (offset || blanks_only || restart) {
      followed = last && !restart;
      first = !followed;
      last = start;
      last_end = start + width;
      last_digits = width;
      column = line_column(v, last_end);
    }
  }
  if (glued_breaks.empty()) return out;
  const std::string_view marked = out ? std::string_view(*out) : v;
  std::string broken;
  broken.reserve(marked.size() + glued_breaks.size());
  std::size_t from = 0;
  for (const std::size_t at : glued_breaks) {
    broken.append(marked.substr(from, at - from));
    broken += '\n';
    from = at;
  }
  broken.append(marked.substr(from));
  return broken;
}

}  // namespace

namespace {

// The offset a dump's line begins with, or the line itself when it is an
// offset alone (the size a dump ends at).
std::string_view row_offset(std::string_view line) {
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t end = dump_offset_end(line);
  if (end == std::string_view::npos) {
    std::size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    line.remove_prefix(start);
    return line.size() >= 4 && hex_prefix(line) == line.size() ? line : std::string_view{};
  }
  std::size_t stop = end > 0 && line[end - 1] == ':' ? end - 1 : end;
  std::size_t start = stop;
  while (start > 0 && ascii::is_hex_digit(line[start - 1]) && stop - start < 16) --start;
  return line.substr(start, stop - start);
}

// A line that says the one above repeats: "*" alone.
bool is_squeeze_mark(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t\r");
  return first != std::string_view::npos && line[first] == '*' && line.find_last_not_of(" \t\r") == first;
}

// The bytes a dump's line shows: the digits of the groups after its
// offset, up to its text column.
std::size_t row_bytes(std::string_view line) {
  std::size_t i = dump_offset_end(line);
  std::size_t digits = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t n = hex_prefix(line.substr(i));
    if (n == 0 || (i + n < line.size() && !is_blank(line[i + n]) && line[i + n] != '\r')) break;
    digits += n;
    i += n;
  }
  return digits / 2;
}

}  // namespace

// A dump whose repeated lines were squeezed (od and hexdump print "*" for
// every line like the one above, up to the next offset) with those lines
// put back, so that each reader of dumps reads it whole; nullopt when
// none was. The offsets are read in the dump's own base: the one in which
// each two lines in a row lie a line's bytes apart (od's octal, -Ad's
// decimal, hex), or, where no two stand in a row, the first in which the
// squeeze spans whole lines. What it gives stops at the bound of any decoding.
std::optional<std::string> squeezes_expanded(std::string_view view) {
  if (view.find('*') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> lines;
  bool any = false;
  for (std::size_t at = 0; at <= view.size();) {
    const std::size_t eol = std::min(view.find('\n', at), view.size());
    lines.push_back(view.substr(at, eol - at));
    any = any || (lines.size() > 1 && is_squeeze_mark(lines.back()));
    at = eol + 1;
  }
  if (!any) return std::nullopt;
  std::vector<std::uint64_t> bases;
  for (const std::uint64_t base : {16U, 8U, 10U}) {
    std::size_t pairs = 0;
    bool apart = true;
    for (std::size_t k = 0; k + 1 < lines.size() && apart; ++k) {
      // Only a line that shows bytes is a dump's; a digit the base has not,
      // in its offset or the next, rules the base out for the whole dump.
      const std::string_view from = row_offset(lines[k]);
      const std::uint64_t bytes = from.empty() ? 0 : row_bytes(lines[k]);
      if (bytes == 0) continue;
      const auto a = offset_value(from, base);
      const std::string_view to = row_offset(lines[k + 1]);
      const auto b = to.empty() ? a : offset_value(to, base);
      apart = a && b;
      if (!apart || to.empty()) continue;
      apart = *b > *a && *b - *a == bytes;
      ++pairs;
    }
    if (pairs > 0 && apart) {
      bases.push_back(base);
      break;
    }
  }
  if (bases.empty()) bases = {16U, 8U, 10U};
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += '\n';
    if (out.size() > kMostInflated) break;
    if (k == 0 || k + 1 == lines.size() || !is_squeeze_mark(lines[k])) {
      out.append(lines[k]);
      continue;
    }
    const std::string_view above = lines[k - 1];
    const std::uint64_t bytes = row_bytes(above);
    for (const std::uint64_t base : bases) {
      const auto a = offset_value(row_offset(above), base);
      const auto b = offset_value(row_offset(lines[k + 1]), base);
      if (bytes == 0 || !a || !b || *b <= *a || (*b - *a) % bytes != 0) continue;
      for (std::uint64_t n = (*b - *a) / bytes - 1; n > 0 && out.size() <= kMostInflated; --n) {
        out.append(above);
        if (n > 1) out += '\n';
      }
      break;
    }
  }
  if (out.size() > kMostInflated) out.resize(kMostInflated);
  return out;
}

std::vector<std::string> hex_dump(std::string_view view) {
  DumpGroups groups;
  std::size_t lines = 0;
  std::string_view rest = view;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (dump_line(rest.substr(0, eol), groups)) ++lines;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  std::vector<std::string> out;
  if (lines == 0 || groups.digits.size() < kShortestHexRun) return out;
  out.push_back(bytes_of_digits(groups.digits, 0));
  if (groups.uniform && groups.width > 2) out.push_back(bytes_of_digits(groups.swapped, 0));
  return out;
}

namespace {

// The groups that end just before the blanks at `end`, back to the
// line's start or to a word that is none: digits of one even width, a
// blank between them (two once: hexdump -C sets its ninth byte apart).
// Gives where the first stands; `widths` are theirs, last first.
std::size_t groups_before(std::string_view v, std::size_t end, std::vector<std::size_t>& widths) {
  widths.clear();
  std::size_t at = end;
  while (at > 0 && is_blank(v[at - 1])) --at;
  std::size_t first = at;
  bool wide_gap = false;
  while (at > 0 && ascii::is_hex_digit(v[at - 1])) {
    std::size_t start = at;
    while (start > 0 && ascii::is_hex_digit(v[start - 1])) --start;
    const std::size_t n = at - start;
    if (n % 2 != 0 || (!widths.empty() && n != widths.front())) break;
    // A token that does not begin here is a word with digits at its end
    // ("Q6e"): the group it ends stops the line.
    const bool whole = start == 0 || is_blank(v[start - 1]) || is_line_break(v[start - 1]);
    widths.push_back(n);
    first = start;
    if (!whole) break;
    std::size_t gap = start;
    while (gap > 0 && is_blank(v[gap - 1])) --gap;
    if (start - gap > 2 || (start - gap == 2 && wide_gap)) break;
    wide_gap = wide_gap || start - gap == 2;
    at = gap;
  }
  return first;
}

}  // namespace

// The bytes of each line of a dump that shows its bytes' characters in
// a column after them ("|…|", od -z's ">…<"), its offsets there or not
// (od -An), its lines apart or one: the groups read back from each
// column, as many bytes as the column has characters, so that an offset
// or a word before them is no part of them.
std::vector<std::string> column_dump(std::string_view view) {
  DumpGroups groups;
  std::vector<std::size_t> widths;
  for (std::size_t p = view.find_first_of("|>"); p != std::string_view::npos; p = view.find_first_of("|>", p + 1)) {
    if (p < 3 || !is_blank(view[p - 1]) || !is_blank(view[p - 2])) continue;
    const std::size_t first = groups_before(view, p, widths);
    if (widths.empty()) continue;
    const char close = view[p] == '|' ? '|' : '<';
    // An offset as wide as the groups (od -tx4z's eight digits) reads as
    // one more: the column's close says which.
    std::size_t from = first;
    std::size_t digits = 0;
    for (const std::size_t w : widths) digits += w;
    for (std::size_t drop = 0; drop < 2 && drop < widths.size(); ++drop) {
      // A last word filled out with zeros shows fewer characters.
      std::size_t end = p + 1 + digits / 2;
      for (std::size_t fill = 1; fill < widths.front() / 2 && end < view.size() && view[end] != close; ++fill) --end;
      if (end < view.size() && view[end] == close) {
        std::size_t at = from;
        for (std::size_t k = widths.size() - drop; k > 0; --k) {
          while (!ascii::is_hex_digit(view[at])) ++at;
          groups.add(view.substr(at, widths[k - 1]));
          at += widths[k - 1];
        }
        groups.end_line();
        p = end;
        break;
      }
      digits -= widths.back();
      from += widths.back();
      while (from < view.size() && !ascii::is_hex_digit(view[from])) ++from;
    }
  }
  std::vector<std::string> out;
  if (groups.digits.size() < kShortestHexRun) return out;
  out.push_back(bytes_of_digits(groups.digits, 0));
  if (groups.uniform && groups.width > 2) out.push_back(bytes_of_digits(groups.swapped, 0));
  return out;
}

std::vector<std::string> utf16_texts(std::string_view view) {
  std::vector<std::string> out;
  if (view.size() < 8) return out;
  // ASCII and bytes in UTF-16 have a NUL in every other byte; text before
  // them may leave them at either alignment. Too few NULs at both
  // parities for any reading, as in random bytes, end it here.
  std::array<std::size_t, 2> nuls{};
  for (std::size_t i = 0; i < view.size(); ++i) nuls[i % 2] += view[i] == '\0' ? 1 : 0;
  if (std::max(nuls[0], nuls[1]) * 4 < (view.size() - 1) / 2) return out;
  for (const std::size_t start : {std::size_t{0}, std::size_t{1}}) {
    for (const bool big_endian : {false, true}) {
      const std::size_t high = start + (big_endian ? 0 : 1);
      const std::size_t low = start + (big_endian ? 1 : 0);
      std::size_t zeros = 0;
      std::size_t empty = 0;
      for (std::size_t i = high; i < view.size(); i += 2) zeros += view[i] == '\0' ? 1 : 0;
      for (std::size_t i = low; i < view.size(); i += 2) empty += view[i] == '\0' ? 1 : 0;
      const std::size_t units = (view.size() - start) / 2;
      // Zeros on both sides are padding, not text.
      if (zeros < 3 || zeros * 4 < units || empty * 4 > units * 3) continue;
      std::string text(view.substr(0, start));
      // Bytes written one to a unit, as a Latin-1 reader takes them; a unit
      // that is not one keeps its two bytes.
      std::string bytes(view.substr(0, start));
      for (std::size_t i = start; i + 1 < view.size(); i += 2) {
        const auto hi = static_cast<unsigned char>(view[big_endian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(view[big_endian ? i + 1 : i]);
        std::uint32_t unit = (std::uint32_t{hi} << 8) | lo;
        if (hi == 0) {
          bytes += static_cast<char>(lo);
        } else {
          bytes.append(view.substr(i, 2));
        }
        if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < view.size()) {
          const auto hi2 = static_cast<unsigned char>(view[big_endian ? i + 2 : i + 3]);
          const auto lo2 = static_cast<unsigned char>(view[big_endian ? i + 3 : i + 2]);
          const std::uint32_t low = (std::uint32_t{hi2} << 8) | lo2;
          if (low >= 0xdc00 && low <= 0xdfff) {
            unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
            bytes.append(view.substr(i + 2, 2));
            i += 2;
          }
        }
        if (unit >= 0xd800 && unit <= 0xdfff) unit = platform::text::kReplacementChar;
        platform::text::append_utf8(text, unit);
      }
      if (bytes != text) out.push_back(std::move(bytes));
      out.push_back(std::move(text));
    }
  }
  return out;
}

namespace {

// What zlib's inflate makes of `data` (window bits: 15 zlib, 31 gzip, -15
// raw deflate), up to kMostInflated bytes, as far as it reads; with
// `whole`, nothing unless the stream ends where a stream does (raw deflate
// has no header, and what a stray byte starts is noise).
// The streams this thread's inflates stopped at the bound.
thread_local std::size_t cut_at_bound = 0;

bool zlib_header_at(std::string_view v, std::size_t i) {
  if (i + 2 > v.size() || static_cast<unsigned char>(v[i]) != 0x78) return false;
  const unsigned header = (0x78u << 8) | static_cast<unsigned char>(v[i + 1]);
  return header % 31 == 0;
}

bool gzip_header_at(std::string_view v, std::size_t i) {
  return i + 3 <= v.size() && static_cast<unsigned char>(v[i]) == 0x1f &&
         static_cast<unsigned char>(v[i + 1]) == 0x8b && v[i + 2] == 8;
}

// An inflater, reset for each stream: setting one up is most of the cost
// of a stream that fails at its first bytes, as stray ones do.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&z_, 15) == Z_OK; }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }

  std::string run(std::string_view data, int window_bits, bool whole) {
    if (!ready_ || inflateReset2(&z_, window_bits) != Z_OK) return {};
    std::string out;
    // zlib's interface takes a pointer it does not write through.
    z_.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    z_.avail_in = static_cast<uInt>(data.size());
    bool ended = false;
    // What the stream had given at its last flush (an empty stored block,
    // "00 00 ff ff", at a block's end).
    std::size_t flushed = 0;
    const auto* const first = reinterpret_cast<const unsigned char*>(data.data());
    // Into a buffer kept from stream to stream: most streams tried are
    // stray bytes that fail at once, and give nothing to keep.
    while (out.size() < kMostInflated) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
      z_.avail_out = static_cast<uInt>(chunk_.size());
      const int status = inflate(&z_, Z_BLOCK);
      out.append(chunk_.data(), chunk_.size() - z_.avail_out);
      constexpr int kAtBlockEnd = 128;
      if (status == Z_OK && (z_.data_type & kAtBlockEnd) != 0 && z_.next_in - first >= 4 &&
          std::memcmp(z_.next_in - 4, "\0\0\xff\xff", 4) == 0)
        flushed = out.size();
      if (status == Z_STREAM_END) {
        ended = true;
        // Members one after another (`cat a.gz b.gz`) are one text, as
        // gzip -d reads them; so are zlib streams.
        if (window_bits < 0 || !next_member(window_bits) || inflateReset(&z_) != Z_OK) break;
        continue;
      }
      if (status != Z_OK || (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    if (!ended && z_.avail_in == 0 && !out.empty() && out.size() < kMostInflated) ended = flushed_end();
    // Still going at the bound: what follows is unread, and the caller
    // must not take the text for clean.
    if (out.size() > kMostInflated || (!ended && out.size() == kMostInflated)) ++cut_at_bound;
    // A stream flushed but not finished, then other bytes (the line break
    // after a value, a text's next words): what it gave to the flush.
    if (!ended && flushed > 0) {
      out.resize(flushed);
      ended = true;
    }
    if (whole && !ended) return {};
    if (out.size() > kMostInflated) out.resize(kMostInflated);
    return out;
  }

 private:
  // Whether a stream read to its last byte without an end was flushed
  // (a compressed WebSocket frame): it stops at a block's end, or does
  // once given the flush's empty block, which such a frame leaves out.
  bool flushed_end() {
    constexpr int kAtBlockEnd = 128;
    if ((z_.data_type & kAtBlockEnd) != 0) return true;
    static constexpr std::array<unsigned char, 4> kFlushTail = {0, 0, 0xff, 0xff};
    z_.next_in = const_cast<Bytef*>(kFlushTail.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    z_.avail_in = kFlushTail.size();
    z_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
    z_.avail_out = static_cast<uInt>(chunk_.size());
    const int status = inflate(&z_, Z_NO_FLUSH);
    return status == Z_OK && z_.avail_in == 0 && z_.avail_out == chunk_.size() && (z_.data_type & kAtBlockEnd) != 0;
  }

  // Whether another member of the stream's kind starts where it ended.
  bool next_member(int window_bits) const {
    const std::string_view rest(reinterpret_cast<const char*>(z_.next_in), z_.avail_in);
    return window_bits > 15 ? gzip_header_at(rest, 0) : zlib_header_at(rest, 0);
  }

  z_stream z_{};
  bool ready_ = false;
  // A page: more would stay resident with each inflater kept.
  std::array<char, 4096> chunk_{};
};

// Inflaters kept between streams for whichever thread meets one next, a
// few of each kind (a reset to another window size frees the window, which
// the next stream would allocate again). Kept by each thread instead, they
// stayed with every thread that ever searched a stream, however long it
// then waited.
class InflaterPool {
 public:
  static constexpr std::size_t kKinds = 3;
  static constexpr std::size_t kKeptOfAKind = 2;

  std::unique_ptr<Inflater> take(std::size_t kind) {
    {
      const std::lock_guard lock(mutex_);
      for (auto& kept : kept_[kind]) {
        if (kept) return std::move(kept);
      }
    }
    return std::make_unique<Inflater>();
  }

  void give_back(std::size_t kind, std::unique_ptr<Inflater> inflater) {
    {
      const std::lock_guard lock(mutex_);
      for (auto& kept : kept_[kind]) {
        if (!kept) {
          kept = std::move(inflater);
          return;
        }
      }
    }
    // One more than are kept: let go outside the lock.
  }

  std::size_t kept() {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& kind : kept_)
      n += static_cast<std::size_t>(std::ranges::count_if(kind, [](const auto& k) { return k != nullptr; }));
    return n;
  }

 private:
  std::mutex mutex_;
  std::array<std::array<std::unique_ptr<Inflater>, kKeptOfAKind>, kKinds> kept_;
};

InflaterPool& inflater_pool() {
  static InflaterPool pool;
  return pool;
}

// What zlib's inflate makes of `data` (window bits: 15 zlib, 31 gzip, -15
// raw deflate), up to kMostInflated bytes, as far as it reads; with
// `whole`, nothing unless the stream ends where a stream does (raw deflate
// has no header, and what a stray byte starts is noise).
std::string inflate_with(std::string_view data, int window_bits, bool whole) {
  const std::size_t kind = window_bits < 0 ? 0 : (window_bits > 15 ? 2 : 1);
  std::unique_ptr<Inflater> inflater = inflater_pool().take(kind);
  std::string out = inflater->run(data, window_bits, whole);
  inflater_pool().give_back(kind, std::move(inflater));
  return out;
}

// The bits of a deflate stream from its first byte, least significant
// first; past the end they read as zeros, and `past_end` says so.
class StreamBits {
 public:
  explicit StreamBits(std::string_view v) : v_(v) {}
  // The next `n` bits (at most 57) without taking them.
  [[nodiscard]] std::uint64_t peek(unsigned n) const {
    std::uint64_t window = 0;
    const std::size_t at = bit_ / 8;
    if (at + 8 <= v_.size()) {
      std::memcpy(&window, v_.data() + at, 8);
      if constexpr (std::endian::native == std::endian::big) window = std::byteswap(window);
    } else {
      for (std::size_t k = 0; at + k < v_.size(); ++k) {
        window |= std::uint64_t{static_cast<unsigned char>(v_[at + k])} << (8 * k);
      }
    }
    return (window >> (bit_ % 8)) & ((std::uint64_t{1} << n) - 1);
  }
  std::uint64_t take(unsigned n) {
    const std::uint64_t value = peek(n);
    bit_ += n;
    return value;
  }
  void skip(unsigned n) { bit_ += n; }
  [[nodiscard]] bool past_end() const { return bit_ > 8 * v_.size(); }

 private:
  std::string_view v_;
  std::size_t bit_ = 0;
};

// Whether the header of a block of dynamic codes at the start of `v` is
// one inflate takes: as many codes as there are, and lengths of the code
// lengths' code that make a complete prefix code. Random bytes seldom
// make one, and inflate sets up tables before it finds that out.
bool dynamic_header_holds(std::string_view v) {
  StreamBits bits(v);
  bits.skip(3);  // BFINAL and BTYPE
  const auto lengths = bits.take(5);
  const auto distances = bits.take(5);
  const auto code_lengths = static_cast<unsigned>(bits.take(4)) + 4;
  if (lengths > 29 || distances > 29) return false;
  // Complete: each length's share of the code space adds up to all of it
  // (a length of 0 is a code not used).
  const std::uint64_t each = bits.take(3 * code_lengths);
  // A stream this short ends before its codes do.
  if (bits.past_end()) return false;
  unsigned space = 0;
  for (unsigned k = 0; k < code_lengths; ++k) {
    const auto length = static_cast<unsigned>((each >> (3 * k)) & 7);
    space += length == 0 ? 0 : 128u >> length;
  }
  return space == 128;
}

// The fixed literal/length code by the next nine bits of a stream: its
// symbol and its length in bits.
struct FixedCode {
  std::uint16_t symbol;
  std::uint8_t bits;
};
constexpr std::array<FixedCode, 512> kFixedCodes = [] {
  std::array<FixedCode, 512> t{};
  // Codes are sent from their most significant bit: the table is keyed
  // by the bits in the order read.
  const auto reversed = [](unsigned code, unsigned n) {
    unsigned r = 0;
    for (unsigned k = 0; k < n; ++k) r |= ((code >> k) & 1u) << (n - 1 - k);
    return r;
  };
  const auto put = [&](unsigned code, unsigned n, unsigned symbol) {
    const unsigned key = reversed(code, n);
    for (unsigned high = 0; high < (1u << (9 - n)); ++high) {
      t[key | (high << n)] = {static_cast<std::uint16_t>(symbol), static_cast<std::uint8_t>(n)};
    }
  };
  for (unsigned s = 0; s < 144; ++s) put(0x30 + s, 8, s);
  for (unsigned s = 144; s < 256; ++s) put(0x190 + s - 144, 9, s);
  for (unsigned s = 256; s < 280; ++s) put(s - 256, 7, s);
  for (unsigned s = 280; s < 288; ++s) put(0xc0 + s - 280, 8, s);
  return t;
}();

// A fixed distance code by its five bits in the order read: they are sent
// from the most significant.
constexpr std::array<std::uint8_t, 32> kFiveBitsReversed = [] {
  std::array<std::uint8_t, 32> t{};
  for (unsigned code = 0; code < 32; ++code) {
    unsigned r = 0;
    for (unsigned k = 0; k < 5; ++k) r |= ((code >> k) & 1u) << (4 - k);
    t[code] = static_cast<std::uint8_t>(r);
  }
  return t;
}();

// Whether the first codes of a block of fixed codes at the start of `v`
// decode, and the block can end inside `v`: no reserved symbol, and no
// distance back past the bytes made so far. Nearly every bit pattern is
// some code, but random bytes soon point back before the stream's start,
// which its own first codes never do.
bool fixed_codes_hold(std::string_view v) {
  static constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                                15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                                67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  StreamBits bits(v);
  const bool final_block = (bits.take(3) & 1u) != 0;
  constexpr std::size_t kCodesChecked = 32;
  std::size_t made = 0;
  for (std::size_t symbols = 0; symbols < kCodesChecked; ++symbols) {
    const FixedCode code = kFixedCodes[bits.peek(9)];
    bits.skip(code.bits);
    // Out of bytes before the block's end: no whole stream.
    if (bits.past_end()) return false;
    if (code.symbol < 256) {
      ++made;
      continue;
    }
    if (code.symbol == 256) return made > 0 || !final_block;
    if (code.symbol > 285) return false;
    const auto length = kLengthBase[code.symbol - 257] + bits.take(kLengthExtra[code.symbol - 257]);
    const unsigned d = kFiveBitsReversed[bits.take(5)];
    if (d > 29) return false;
    const unsigned extra_bits = d < 4 ? 0 : d / 2 - 1;
    const unsigned base = d < 4 ? d + 1 : ((2u + (d & 1u)) << extra_bits) + 1;
    if (base + bits.take(extra_bits) > made || bits.past_end()) return false;
    made += length;
  }
  return true;
}

// Whether a raw deflate stream that ends inside `v` may start there: its
// first block is not of the reserved type, a stored block's length and
// its complement agree and its bytes are there, and a block of codes
// begins as inflate would take it.
bool could_start_deflate(std::string_view v) {
  if (v.empty()) return false;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(v[k]); };
  const unsigned type = (b(0) >> 1) & 3;
  if (type == 3) return false;
  if (type == 2) return dynamic_header_holds(v);
  if (type == 1) return fixed_codes_hold(v);
  if (v.size() < 5) return false;
  const unsigned length = b(1) | (b(2) << 8);
  const unsigned complement = b(3) | (b(4) << 8);
  return (length ^ complement) == 0xffff && 5 + length <= v.size();
}

// Where the data of the zip entry whose local header starts at `at`
// begins, when it is deflated; npos else.
std::size_t zip_entry_data(std::string_view v, std::size_t at) {
  constexpr std::size_t kFixedFields = 30;
  if (at + kFixedFields > v.size()) return std::string_view::npos;
  const auto field = [&](std::size_t k) {
    return static_cast<std::size_t>(static_cast<unsigned char>(v[at + k])) |
           (static_cast<std::size_t>(static_cast<unsigned char>(v[at + k + 1])) << 8);
  };
  constexpr std::size_t kDeflated = 8;
  if (field(8) != kDeflated) return std::string_view::npos;
  return at + kFixedFields + field(26) + field(28);
}

}  // namespace

std::size_t streams_cut_at_bound() { return cut_at_bound; }

std::size_t kept_inflaters() { return inflater_pool().kept(); }

std::size_t most_kept_inflaters() { return InflaterPool::kKinds * InflaterPool::kKeptOfAKind; }

std::vector<std::string> inflated(std::string_view view, std::size_t shortest) {
  std::vector<std::string> out;
  const auto keep = [&](std::string bytes) {
    if (bytes.size() >= 6) out.push_back(std::move(bytes));
  };
  // A stream that gives a secret of `shortest` random bytes is no shorter:
  // none starts nearer the end.
  const std::size_t least = std::max<std::size_t>(shortest, 2);
  for (std::size_t i = 0; i + least <= view.size(); ++i) {
    const auto c = static_cast<unsigned char>(view[i]);
    if (c != 0x78 && c != 0x1f) continue;
    if (gzip_header_at(view, i)) keep(inflate_with(view.substr(i), 31, false));
    if (zlib_header_at(view, i)) keep(inflate_with(view.substr(i), 15, false));
  }
  // Raw deflate has no header: bytes that are not text are read as one
  // whole stream from their start and from the start of each value a
  // document around them opens (after a blank, a line break or a mark:
  // a quote, ":", "=", "/", ...).
  if (view.size() < 8 || is_quotable_text(view)) return out;
  // Only where bytes that are not text follow soon: a stream's first
  // bytes are, and the blanks of a text around it are not its start.
  constexpr std::size_t kMostRawStarts = 64;
  constexpr std::size_t kNearby = 64;
  const auto binary_soon = [&](std::size_t at) {
    for (std::size_t k = at; k < view.size() && k < at + kNearby; ++k) {
      const auto u = static_cast<unsigned char>(view[k]);
      if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u >= 0x7f) return true;
    }
    return false;
  };
  std::size_t starts = 0;
  for (std::size_t i = 0; i + std::max<std::size_t>(least, 4) <= view.size(); ++i) {
    const char before = i == 0 ? '"' : view[i - 1];
    const auto b = static_cast<unsigned char>(before);
    // The first bytes too: a stream encoded out of step with its Base64
    // groups starts a byte or two into what they decode to, and one glued
    // to text or bytes before it ("abcd…", a file's magic) starts where
    // they end. Every offset there is tried that a block's header and
    // first codes allow.
    const bool glued = i < kLongestGluedWord;
    const bool mark = before == '\n' || before == '\t' || (b >= 0x20 && b < 0x7f && !ascii::is_alnum(before));
    if (!glued && !mark) continue;
    if (!glued && starts == kMostRawStarts) break;
    if (!binary_soon(i)) continue;
    if (!glued) ++starts;
    if (could_start_deflate(view.substr(i))) keep(inflate_with(view.substr(i), -15, true));
  }
  // A zip entry's local header says where its data begins.
  for (std::size_t at = view.find("PK\x03\x04"); at != std::string_view::npos; at = view.find("PK\x03\x04", at + 4)) {
    const std::size_t data = zip_entry_data(view, at);
    if (data >= kLongestGluedWord && data < view.size() && view.size() - data >= least &&
        could_start_deflate(view.substr(data)))
      keep(inflate_with(view.substr(data), -15, true));
  }
  return out;
}

namespace {

// `t` without its colour codes. With `inner`, a code escaped by a run of
// backslashes keeps all of them but its own: the ones before it may begin
// an escape the code was put inside ("\\u001b[0mu0041" is "\u0041").
// `escaped_twice` says whether a run of more than one stood before one.
std::string sgr_removed(std::string_view t, bool inner, bool* escaped_twice = nullptr) {
  // The bytes that may begin a code: a scan of those alone.
  const auto sgr_at = [&](std::size_t i) -> std::size_t {
    const char c = t[i];
    return c == '\x1b' || c == '\\' || c == '\xc2' ? colour_code_at(t, i) : 0;
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::size_t n = sgr_at(i);
    if (n == 0) continue;
    std::size_t from = i;
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
      if (escaped_twice != nullptr) *escaped_twice = true;
      if (inner) {
        while (t[from + 1] == '\\') ++from;
      }
    }
    if (out.empty()) out.reserve(t.size());
    out.append(t.substr(copied, from - copied));
    copied = i + n;
    i += n - 1;
  }
  out.append(t.substr(copied));
  return out;
}

}  // namespace

std::string without_sgr(std::string_view t) { return sgr_removed(t, false); }

std::optional<std::string> latin1_bytes(std::string_view view) {
  // Only a lead byte of U+0080..U+00FF (C2, C3) and a continuation byte
  // after it are read; no other character's bytes hold one, and an
  // invalid one ends before it. Other characters (a dash, a quote mark in
  // the message around the bytes) stay as they are.
  const auto pair_from = [&](std::size_t i) {
    for (; i + 1 < view.size(); ++i) {
      const auto lead = static_cast<unsigned char>(view[i]);
      if ((lead & 0xfe) != 0xc2) continue;
      const auto next = static_cast<unsigned char>(view[i + 1]);
      if (next >= 0x80 && next <= 0xbf) return i;
    }
    return std::string_view::npos;
  };
  std::size_t at = pair_from(0);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(view.size());
  std::size_t copied = 0;
  while (at != std::string_view::npos) {
    out.append(view.substr(copied, at - copied));
    const auto lead = static_cast<unsigned char>(view[at]);
    const auto next = static_cast<unsigned char>(view[at + 1]);
    out += static_cast<char>(((lead & 0x1f) << 6) | (next & 0x3f));
    copied = at + 2;
    at = pair_from(copied);
  }
  out.append(view.substr(copied));
  return out;
}

namespace {

// Quoted-printable read wherever it may stand: "=" and two hex digits of
// either case (as decoders read them), and soft line breaks (the escapes'
// own reading takes "=41" for a value outside a text with soft breaks).
std::optional<std::string> quoted_printable_bytes(std::string_view view) {
  std::string out;
  bool decoded = false;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i] == '=' && i + 2 < view.size() && ascii::is_hex_digit(view[i + 1]) && ascii::is_hex_digit(view[i + 2])) {
      out += static_cast<char>(ascii::hex_value(view[i + 1]) * 16 + ascii::hex_value(view[i + 2]));
      i += 2;
      decoded = true;
    } else if (view[i] == '=' && i + 1 < view.size() && is_line_break(view[i + 1])) {
      i += (view[i + 1] == '\r' && i + 2 < view.size() && view[i + 2] == '\n') ? 2 : 1;
      decoded = true;
    } else {
      out += view[i];
    }
  }
  if (!decoded) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// What a view holds that a decoder starts at, found in one pass: the
// prefilter that lets a clean text through with no decoder run.
struct Traits {
  // Where a run that a decoder may read stands: the decoders read there
  // alone, not the whole view again.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  bool escape = false;       // "\\", "%", "&", "="
  bool equals = false;       // "=": quoted-printable
  bool colour = false;       // ESC
  bool nul = false;          // UTF-16
  bool high = false;         // a byte past ASCII
  bool control = false;      // a control byte but tab and line breaks
  bool binary = false;       // a control byte but those and ESC: bytes, not text
  bool dump = false;         // four hex digits and ": " or two blanks: a dump's offset
  bool column = false;       // two blanks and "|" or ">" after hex digits: a dump's text column
  bool magic = false;        // a gzip or zlib header
  bool bech32 = false;       // a word of twenty or more with a "1"
  std::vector<Span> base64;  // runs long enough to spell a secret, not all hex digits and marks
  std::vector<Span> hex;     // hex digits among separators, as many
};

// Byte classes for the one pass.
enum : std::uint8_t { kB64 = 1, kHex = 2, kAlnum = 4, kMark = 8, kHigh = 16, kBreak = 32, kHexGap = 64 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = 0;
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || alpha || c == '+' || c == '/' || c == '-' || c == '_') k |= kB64;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= kHex;
    if (digit || alpha) k |= kAlnum;
    if (c == '\\' || c == '%' || c == '&' || c == '=' || c == 0x1b || c == 0 || c == '\n' || c == ':' ||
        (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f || c == 0x1f || c == 0x78)
      k |= kMark;
    if (c >= 0x80) k |= kHigh;
    if (c == '\n' || c == '\r' || c == '=') k |= kBreak;
    // What may stand between the digits of one hex run ("0x" and "\\x" too).
    if (is_hex_separator(static_cast<char>(c)) || c == '\n' || c == '\r' || c == '\t' || c == '\\' || c == 'x' ||
        c == 'X')
      k |= kHexGap;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}();

// The scan of a text with none of what the decoders of quoting, bytes and
// streams start at (an escape, a line break, a control, a byte past ASCII,
// "^" of a zlib header in text): its traits are its runs of Base64 and of
// hex alone. One pass finds where a run grows long enough to matter; the
// exact reading of the full scan is done there alone. False when the text
// has any of those, for the full scan.
enum : std::uint8_t { kQuickOther = 1, kQuickB64 = 2, kQuickHexOrGap = 4, kQuickBlank = 8 };
constexpr std::array<std::uint8_t, 256> kQuickClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint8_t k = kClasses[static_cast<std::size_t>(c)];
    std::uint8_t q = 0;
    if ((c < 0x20 && c != '\t') || c >= 0x7f || c == '\\' || c == '%' || c == '&' || c == '=' || c == '^')
      q |= kQuickOther;
    if ((k & kB64) != 0) q |= kQuickB64;
    if ((k & (kHex | kHexGap)) != 0) q |= kQuickHexOrGap;
    if (c == ' ' || c == '\t') q |= kQuickBlank;
    t[static_cast<std::size_t>(c)] = q;
  }
  return t;
}();

// Whether a dump's text column opens at `at`: "|" or ">" after two
// blanks.
bool opens_text_column(std::string_view v, std::size_t at) {
  return at >= 2 && at < v.size() && (v[at] == '|' || v[at] == '>') && v[at - 1] == ' ' && v[at - 2] == ' ';
}

// The hex run reading of the full scan over [from, to), a stretch of hex
// digits and separators between two bytes that are neither.
void quick_hex_region(std::string_view v, std::size_t from, std::size_t to, std::size_t needed, Traits& t) {
  std::size_t digits = 0;
  HexGap gap;
  std::size_t start = from;
  std::size_t end = from;
  for (std::size_t i = from; i < to; ++i) {
    const char c = v[i];
    if (ascii::is_hex_digit(c)) {
      if (digits++ == 0) start = i;
      end = i + 1;
      gap = HexGap{};
      continue;
    }
    const bool first = gap.marks == 0;
    t.column = t.column || (c == '|' && opens_text_column(v, i));
    if (!gap.take(c)) {
      if (digits >= needed) t.hex.push_back({start, end});
      digits = 0;
      continue;
    }
    if (first && digits >= 4 && i + 1 < v.size()) {
      // A dump's offset: ": " (xxd), two blanks (hexdump -C), or od's
      // seven digits, one blank and a word.
      if (c == ':' && v[i + 1] == ' ') t.dump = true;
      if (c == ' ' && (v[i + 1] == ' ' || (digits >= 7 && dump_offset_at(v, i - 7)))) t.dump = true;
    }
  }
  if (digits >= needed) t.hex.push_back({start, end});
  t.column = t.column || opens_text_column(v, to);
}

// Whether the blanks at `at` end their line: they are the line break's.
bool blanks_to_break(std::string_view v, std::size_t at) {
  while (at < v.size() && is_blank(v[at])) ++at;
  return at < v.size() && is_line_break(v[at]);
}

// The end of the blanks at `at`.
std::size_t blanks_from(std::string_view v, std::size_t at) {
  while (at < v.size() && is_blank(v[at])) ++at;
  return at;
}

// The Base64 run of the full scan at `from`, the start of a piece (a
// blank goes on to the next piece as base64_joins_at_blank says), pushed
// when it is long enough and not all hex digits and marks; words of bech32 shape in
// it set t.bech32. Gives where it ends: the runs after it start where the
// quick scan found them.
std::size_t quick_base64_run(std::string_view v, std::size_t from, std::size_t needed, Traits& t) {
  const auto b64 = [&](std::size_t i) { return (kQuickClasses[static_cast<unsigned char>(v[i])] & kQuickB64) != 0; };
  std::size_t i = from;
  const std::size_t run_from = i;
  std::size_t chars = 0;
  std::size_t width = 0;
  bool hex_only = true;
  while (i < v.size()) {
    const std::size_t line_start = i;
    std::size_t word = 0;
    bool word_one = false;
    bool word_hex_only = true;
    while (i < v.size() && b64(i)) {
      const char c = v[i];
      hex_only = hex_only && hex_or_mark(c);
      if (ascii::is_alnum(c)) {
        ++word;
        word_one = word_one || c == '1';
        word_hex_only = word_hex_only && ascii::is_hex_digit(c);
        if (word >= 20 && word_one && !word_hex_only) t.bech32 = true;
      } else {
        word = 0;
        word_one = false;
        word_hex_only = true;
      }
      ++i;
    }
    chars += i - line_start;
    const std::size_t blanks_end = blanks_from(v, i);
    if (blanks_end == i || !base64_joins_at_blank(v, blanks_end - 1, i - line_start, width, false)) break;
    i = blanks_end;
  }
  if (chars >= needed && !hex_only) t.base64.push_back({run_from, i});
  return i;
}

// The pieces of Base64 joined by blanks that the quick scan has read: the
// run they make so far, as base64_run_end would read it from its first
// piece.
struct PieceRun {
  std::size_t from = 0;
  std::size_t chars = 0;
  std::size_t pieces = 0;
  std::size_t line = 0;   // the last piece's width
  std::size_t width = 0;  // as base64_joins_at_blank keeps it
  bool open = false;      // blanks, then Base64, follow the last piece

  // The piece of `length` characters that ends at `at`: joined to the run
  // or the first of a new one; a run of two pieces or more, long enough,
  // ends at `starts`.
  void piece_ends(std::string_view v, std::size_t at, std::size_t length, std::size_t mark,
                  std::vector<std::size_t>& starts) {
    const auto b64 = [&](std::size_t k) {
      return k < v.size() && (kQuickClasses[static_cast<unsigned char>(v[k])] & kQuickB64) != 0;
    };
    const bool joins = open && base64_piece_joins(v, at, line, length, width, false);
    if (joins) {
      chars += length;
      ++pieces;
    } else {
      end(mark, starts);
      from = at - length;
      chars = length;
      pieces = 1;
      width = 0;
    }
    line = length;
    open = at < v.size() && is_blank(v[at]) && b64(blanks_from(v, at));
    if (!open) end(mark, starts);
  }
  void end(std::size_t mark, std::vector<std::size_t>& starts) {
    if (pieces > 1 && chars >= mark) starts.push_back(from);
    pieces = 0;
  }
};

bool quick_traits(std::string_view v, std::size_t shortest, Traits& t) {
  const std::size_t b64_needed = base64_run_needed(shortest);
  const std::size_t hex_needed = hex_run_needed(shortest);
  // A run that may be read: one this long, or one that may go on past a
  // blank.
  const std::size_t b64_mark = std::min(b64_needed, kShortestWrappedLine);
  std::vector<std::size_t> b64_at;
  std::vector<std::size_t> hex_at;
  std::size_t b64 = 0;
  std::size_t hex = 0;
  // Pieces joined by blanks (a Base64 text cut into short pieces), read as
  // base64_joins_at_blank reads them, judged where each piece ends: prose
  // is words of many widths, and its pieces seldom join.
  PieceRun run;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint8_t q = kQuickClasses[static_cast<unsigned char>(v[i])];
    if ((q & kQuickOther) != 0) return false;
    const bool is_b64 = (q & kQuickB64) != 0;
    if (!is_b64 && b64 > 0) run.piece_ends(v, i, b64, b64_mark, b64_at);
    b64 = (b64 + 1) * static_cast<std::size_t>(is_b64);
    hex = (hex + 1) * static_cast<std::size_t>((q & kQuickHexOrGap) != 0);
    if (b64 == b64_mark) b64_at.push_back(i + 1 - b64_mark);
    if (hex == kShortestHexRun) hex_at.push_back(i + 1 - kShortestHexRun);
  }
  if (b64 > 0) run.piece_ends(v, v.size(), b64, b64_mark, b64_at);
  std::ranges::sort(b64_at);
  t.dump = dump_offset_at(v, 0);
  std::size_t done = 0;
  for (const std::size_t from : b64_at) {
    if (from >= done) done = quick_base64_run(v, from, b64_needed, t);
  }
  for (const std::size_t from : hex_at) {
    std::size_t to = from;
    while (to < v.size() && (kQuickClasses[static_cast<unsigned char>(v[to])] & kQuickHexOrGap) != 0) ++to;
    quick_hex_region(v, from, to, hex_needed, t);
  }
  return true;
}

// The Base64 runs of [from, to), a stretch that no byte but those a run
// may hold ends: the state of each run is kept by selects, not branches
// (prose alternates between the classes at random), and only the rare
// events branch. Words of bech32 shape in it set t.bech32.
void base64_stretch(std::string_view v, std::size_t from, std::size_t to, std::size_t needed, Traits& t) {
  std::size_t b64 = 0;
  std::size_t b64_start = from;
  std::size_t b64_end = from;
  bool b64_hex_only = true;
  bool indent = false;
  std::size_t b64_line = 0;    // characters of the run since its last break
  std::size_t last_piece = 0;  // of the run's piece before a blank
  bool blank_joined = false;   // the byte before was a blank the run goes on past
  std::size_t word = 0;
  bool word_one = false;
  bool word_hex_only = true;
  bool bech32 = false;
  for (std::size_t i = from; i < to; ++i) {
    const char c = v[i];
    const std::uint8_t k = kClasses[static_cast<unsigned char>(c)];
    const bool is_b64 = (k & kB64) != 0;
    const bool is_hex = (k & kHex) != 0;
    const bool is_alnum = (k & kAlnum) != 0;
    const bool is_break = !is_b64 && (k & kBreak) != 0;
    const bool line_break = c == '\n' || c == '\r';
    const bool blank = c == ' ' || c == '\t';
    // A wrapped run goes on past its line break and the indentation after,
    // and past one blank after a line long enough or pieces as wide as the
    // one before (base64_joins_at_blank reads them exactly).
    // Blanks after a joining one are of the one separator.
    const bool more_blank = blank && blank_joined;
    const bool joined = more_blank || (blank && b64_line > 0 &&
                                       (b64_line >= kShortestWrappedLine || last_piece == 0 || b64_line == last_piece));
    const bool b64_ends = !is_b64 && !is_break && !(indent && blank) && !joined && !(blank && blanks_to_break(v, i));
    last_piece = more_blank ? last_piece : (joined ? b64_line : (is_b64 || c == '=' ? last_piece : 0));
    blank_joined = joined;
    b64_line = is_b64 || c == '=' ? b64_line + 1 : 0;
    if (b64_ends && b64 >= needed && !b64_hex_only) t.base64.push_back({b64_start, b64_end});
    b64_start = is_b64 && b64 == 0 ? i : b64_start;
    b64_end = is_b64 ? i + 1 : b64_end;
    b64_hex_only = b64_ends || (b64_hex_only && (!is_b64 || is_hex || !is_alnum));
    b64 = b64_ends ? 0 : b64 + static_cast<std::size_t>(is_b64);
    indent = !is_b64 && (is_break ? line_break : indent && !b64_ends);

    word = is_alnum ? word + 1 : 0;
    word_one = is_alnum && (word_one || c == '1');
    word_hex_only = !is_alnum || (word_hex_only && is_hex);
    bech32 = bech32 || (word >= 20 && word_one && !word_hex_only);
  }
  if (b64 >= needed && !b64_hex_only) t.base64.push_back({b64_start, b64_end});
  t.bech32 = t.bech32 || bech32;
}

// The hex runs of [from, to), a stretch of hex digits and what may stand
// between them, and the offsets of a dump in it.
void hex_stretch(std::string_view v, std::size_t from, std::size_t to, std::size_t needed, Traits& t) {
  std::size_t hex_digits = 0;
  HexGap gap;
  std::size_t hex_start = from;
  std::size_t hex_end = from;
  for (std::size_t i = from; i < to; ++i) {
    const char c = v[i];
    const std::uint8_t k = kClasses[static_cast<unsigned char>(c)];
    const bool is_hex = (k & kHex) != 0;
    const bool hex_gap_char = !is_hex && (k & kHexGap) != 0;
    const bool first_gap = !is_hex && gap.marks == 0;
    const bool hex_ends = !is_hex && (!hex_gap_char || !gap.take(c));
    t.column = t.column || (c == '|' && opens_text_column(v, i));
    if (hex_ends && hex_digits >= needed) t.hex.push_back({hex_start, hex_end});
    hex_start = is_hex && hex_digits == 0 ? i : hex_start;
    hex_end = is_hex ? i + 1 : hex_end;
    hex_digits = hex_ends ? 0 : hex_digits + static_cast<std::size_t>(is_hex);
    // A run that ended takes no more gap until its next digit.
    if (is_hex) gap = HexGap{};
    if (hex_ends) gap.marks = 5;
    // An offset then two blanks (hexdump -C), or od's seven digits then one
    // and a word; four hex digits or more, then ": " (xxd).
    if (first_gap & !hex_ends & (hex_digits >= 4) && i + 1 < v.size()) {
      if (c == ' ' && (v[i + 1] == ' ' || (hex_digits >= 7 && dump_offset_at(v, i - 7)))) t.dump = true;
      if (c == ':' && v[i + 1] == ' ') t.dump = true;
    }
  }
  if (hex_digits >= needed) t.hex.push_back({hex_start, hex_end});
  t.column = t.column || opens_text_column(v, to);
}

// Bytes for the pass that finds the stretches: those a Base64 run may
// hold (its characters, "=", blanks and line breaks), those a hex run may,
// and the rare ones that a decoder starts at.
enum : std::uint8_t { kInB64 = 1, kSextet = 2, kInHex = 4, kHexDigit = 8, kRare = 16 };
constexpr std::array<std::uint8_t, 256> kStretchClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint8_t k = kClasses[static_cast<std::size_t>(c)];
    std::uint8_t s = 0;
    if ((k & kB64) != 0) s |= kInB64 | kSextet;
    if (c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t') s |= kInB64;
    if ((k & kHex) != 0) s |= kInHex | kHexDigit;
    if ((k & kHexGap) != 0) s |= kInHex;
    if (c == '\n' || c == 0x1f || c == 0x78) s |= kRare;
    t[static_cast<std::size_t>(c)] = s;
  }
  return t;
}();
// What a byte says of the view on its own.
enum : std::uint8_t {
  kSeenEscape = 1,
  kSeenEquals = 2,
  kSeenColour = 4,
  kSeenNul = 8,
  kSeenControl = 16,
  kSeenHigh = 32
};
constexpr std::array<std::uint8_t, 256> kSeen = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t s = 0;
    if (c == '\\' || c == '%' || c == '&') s |= kSeenEscape;
    if (c == '=') s |= kSeenEscape | kSeenEquals;
    if (c == 0x1b) s |= kSeenColour;
    if (c == 0) s |= kSeenNul;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1b) || c == 0x7f) s |= kSeenControl;
    if (c >= 0x80) s |= kSeenHigh;
    t[static_cast<std::size_t>(c)] = s;
  }
  return t;
}();

Traits traits_of(std::string_view v, std::size_t shortest) {
  Traits t;
  if (quick_traits(v, shortest, t)) return t;
  t = Traits{};
  t.dump = dump_offset_at(v, 0);
  const std::size_t b64_needed = base64_run_needed(shortest);
  const std::size_t hex_needed = hex_run_needed(shortest);
  // One pass finds the stretches that a run could stand in, long enough
  // for one (or for a bech32 word); every byte outside them ends every
  // run, so each is read on its own, as a whole view's reading would.
  const std::size_t b64_worth = std::min<std::size_t>(b64_needed, 20);
  constexpr std::size_t kHexWorth = 4;  // a dump's offset
  struct Stretch {
    std::size_t from;
    std::size_t to;
  };
  std::vector<Stretch> b64_stretches;
  std::vector<Stretch> hex_stretches;
  std::uint8_t seen = 0;
  std::size_t b64 = 0;
  std::size_t b64_from = 0;
  std::size_t hex = 0;
  std::size_t hex_from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto u = static_cast<unsigned char>(v[i]);
    const std::uint8_t k = kStretchClasses[u];
    seen |= kSeen[u];
    const bool in_b64 = (k & kInB64) != 0;
    const bool in_hex = (k & kInHex) != 0;
    if (!in_b64 && b64 >= b64_worth) b64_stretches.push_back({b64_from, i});
    if (!in_hex && hex >= kHexWorth) hex_stretches.push_back({hex_from, i});
    b64 = in_b64 ? b64 + ((k & kSextet) != 0 ? 1 : 0) : 0;
    b64_from = in_b64 ? b64_from : i + 1;
    hex = in_hex ? hex + ((k & kHexDigit) != 0 ? 1 : 0) : 0;
    hex_from = in_hex ? hex_from : i + 1;
    if ((k & kRare) == 0) continue;
    if (u == '\n') {
      t.dump = t.dump || dump_offset_at(v, i + 1);
    } else if (i + 1 < v.size()) {
      t.magic = t.magic || gzip_header_at(v, i) || zlib_header_at(v, i);
    }
  }
  if (b64 >= b64_worth) b64_stretches.push_back({b64_from, v.size()});
  if (hex >= kHexWorth) hex_stretches.push_back({hex_from, v.size()});
  for (const Stretch& s : b64_stretches) base64_stretch(v, s.from, s.to, b64_needed, t);
  for (const Stretch& s : hex_stretches) hex_stretch(v, s.from, s.to, hex_needed, t);
  t.escape = (seen & kSeenEscape) != 0;
  t.equals = (seen & kSeenEquals) != 0;
  t.colour = (seen & kSeenColour) != 0;
  t.nul = (seen & kSeenNul) != 0;
  t.control = (seen & (kSeenControl | kSeenColour | kSeenNul)) != 0;
  t.binary = (seen & (kSeenControl | kSeenNul)) != 0;
  t.high = (seen & kSeenHigh) != 0;
  return t;
}

// Whether `v` is text but for the zeros a dump's last word is padded
// with when read back (at most a word of eight bytes).
bool text_but_padding(std::string_view v) {
  constexpr std::size_t kWidestWord = 8;
  std::size_t end = v.size();
  while (end > 0 && v.size() - end < kWidestWord && v[end - 1] == '\0') --end;
  return std::ranges::none_of(v.substr(0, end), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1b) || c == 0x7f;
  });
}

}  // namespace

std::size_t decode_one_layer(std::string_view view, std::vector<std::string>& out, std::size_t shortest,
                             std::size_t written) {
  const Traits t = traits_of(view, shortest);
  const std::size_t first = out.size();
  if (t.equals) {
    if (auto bytes = quoted_printable_bytes(view)) {
      // Read alone (a "\\" in it is a byte, not an escape), and its UTF-8
      // characters as the bytes a Latin-1 writer meant, in this one layer.
      if (auto latin1 = latin1_bytes(*bytes)) out.push_back(std::move(*latin1));
      out.push_back(std::move(*bytes));
    }
  }
  if (t.escape) {
    if (auto escaped = decode_escapes(view, false)) {
      const std::uint8_t kinds = escaped->decoded;
      // Escapes of characters may stand for bytes ("\u00e8", "&#232;"): both
      // readings are one layer.
      if (auto bytes = latin1_bytes(escaped->bytes)) out.push_back(std::move(*bytes));
      out.push_back(std::move(escaped->bytes));
      // A form's text: the same with its "+" read as blanks. A form is
      // text, so bytes with control characters (random data decoded from
      // Base64) are not read again this way.
      if ((kinds & kPercentEscapes) != 0 && (!t.binary || text_but_padding(view)) &&
          view.find('+') != std::string_view::npos) {
        if (auto form = decode_escapes(view, false, kAllEscapes | kFormBlanks)) out.push_back(std::move(form->bytes));
      }
      // Escapes of one kind quote those of another (JSON escapes of HTML
      // references, a soft break in a reference's digits): read together,
      // the inner ones are cut short where the outer ones stand. Each kind
      // is also read alone, in a text: in bytes that are not, what reads
      // as escapes is chance.
      if (std::popcount(kinds) > 1 && !t.binary) {
        for (const std::uint8_t kind : {kBackslashEscapes, kReferences, kPercentEscapes, kQuotedPrintable}) {
          if ((kinds & kind) == 0) continue;
          if (auto alone = decode_escapes(view, false, kind)) out.push_back(std::move(alone->bytes));
        }
      }
    }
  }
  if (t.high) {
    if (auto bytes = latin1_bytes(view)) out.push_back(std::move(*bytes));
  }
  // Colour codes as written, or escaped in a text that another layer
  // quotes (inside the digits of a reference the escapes' own reading
  // would cut short).
  if (t.colour || t.escape || t.high) {
    bool escaped_twice = false;
    std::string plain = sgr_removed(view, false, &escaped_twice);
    if (plain.size() != view.size()) out.push_back(std::move(plain));
    if (escaped_twice) out.push_back(sgr_removed(view, true));
  }
  const std::size_t quoting = out.size() - first;
  for (const Traits::Span& run : t.base64) {
    // The scans end a run at a blank where the piece before it is wider
    // than the others, and begin the next one after it, or after the next
    // piece: the first piece of the run, with a word glued before it, may
    // stand one or two pieces back (padded or not).
    const auto is_piece = [&](char c) { return sextet(c) >= 0 || c == '='; };
    std::size_t begin = run.begin;
    for (int back = 0; back < 2; ++back) {
      std::size_t before = begin;
      while (before > 0 && is_blank(view[before - 1])) --before;
      if (before == begin || before == 0 || !is_piece(view[before - 1])) break;
      begin = before;
      while (begin > 0 && is_piece(view[begin - 1])) --begin;
    }
    decode_base64_runs(view.substr(begin, run.end - begin), out, base64_run_needed(shortest), shortest, written);
    // A word glued by one "=" before the first piece ("k=…"), one or two
    // pieces back (wider than the others, it ended a run of two), is no
    // padding: the pieces begin after it.
    std::size_t piece = begin;
    for (int back = 0; back < 2 && (back == 0 || piece > 0); ++back) {
      std::size_t blank = piece;
      while (blank > 0 && is_blank(view[blank - 1])) --blank;
      if (back > 0 && (blank == piece || blank == 0 || sextet(view[blank - 1]) < 0)) break;
      if (back > 0) {
        piece = blank;
        while (piece > 0 && (sextet(view[piece - 1]) >= 0 || view[piece - 1] == '=')) --piece;
      }
      const std::string_view first = view.substr(piece, view.find_first_of(" \t\r\n", piece) - piece);
      const std::size_t equals = first.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 >= first.size() || first[equals - 1] == '=' ||
          sextet(first[equals + 1]) < 0)
        continue;
      const std::size_t at = piece + equals + 1;
      decode_base64_runs(view.substr(at, run.end - at), out, base64_run_needed(shortest), shortest, written);
      break;
    }
  }
  if (t.bech32) decode_bech32_words(view, out);
  for (const Traits::Span& run : t.hex) {
    decode_hex_runs(view.substr(run.begin, run.end - run.begin), out, hex_run_needed(shortest));
  }
  // A dump's lines are runs of their own, each maybe too short alone.
  if (t.dump) {
    const std::optional<std::string> whole = squeezes_expanded(view);
    const std::string_view dump = whole ? std::string_view(*whole) : view;
    const std::optional<std::string> lines = dump_lines_rejoined(dump);
    for (std::string& bytes : hex_dump(lines ? std::string_view(*lines) : dump)) out.push_back(std::move(bytes));
    if (lines || whole) {
      for (std::string& bytes : word_dumps(lines ? std::string_view(*lines) : dump)) out.push_back(std::move(bytes));
    }
  }
  if (t.column) {
    for (std::string& bytes : column_dump(view)) out.push_back(std::move(bytes));
  }
  if (!t.hex.empty()) {
    // Only the runs can be such a dump, with the byte on either side that
    // tells whether text is glued to their first and last words.
    for (const Traits::Span& run : t.hex) {
      const std::size_t begin = run.begin > 0 ? run.begin - 1 : 0;
      const std::size_t end = std::min(run.end + 1, view.size());
      for (std::string& bytes : word_dumps(view.substr(begin, end - begin))) out.push_back(std::move(bytes));
    }
  }
  if (t.nul) {
    for (std::string& text : utf16_texts(view)) out.push_back(std::move(text));
  }
  // Raw deflate has no header: only bytes that are not text are read as it.
  if (t.magic || t.nul || t.control || t.high) {
    for (std::string& bytes : inflated(view, shortest)) out.push_back(std::move(bytes));
  }
  return quoting;
}

}  // namespace vorn::platform::held
