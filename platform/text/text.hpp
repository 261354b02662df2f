#pragma once
// UTF-8 text helpers shared by every layer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One step of decoding. An invalid sequence yields U+FFFD with `valid`
// false and `length` the size of its maximal subpart (at least 1), so a
// decoder that steps by `length` emits one U+FFFD per invalid sequence, as
// the Unicode standard recommends.
struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character at the start of `s`; an empty `s` gives length 0.
// Overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are
// invalid.
Decoded decode_utf8(std::string_view s);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF
// appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);
// Byte offset of the first invalid sequence, or nullopt for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);
// `s` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// How many bytes of `s` equal `b` (the search program counts lines with it:
// sixteen bytes a step, where std::count compiles to a few).
std::size_t count_byte(std::string_view s, char b);

// Number of Unicode scalar values; invalid sequences count one per byte.
std::size_t count_chars(std::string_view s);

// True when `offset` is 0, s.size(), or the start of a character (any byte
// that is not a continuation byte 10xxxxxx of a valid sequence).
bool is_char_boundary(std::string_view s, std::size_t offset);

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// The first max_chars characters (an invalid byte counts as one).
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

// Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// U+200B (zero width space) and U+FEFF are not white space.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Splits on runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

// "quoted form": the text between double quotes, with double quotes,
// backslashes and control characters escaped by a backslash, the way the
// messages of the system show caller-supplied text. Written exactly as
// Rust's `{:?}` writes a str: \" \\ \n \r \t \0; every other character that
// is not printable (C0 and C1 controls, DEL, format characters such as
// U+200B and U+FEFF, line and paragraph separators, space separators other
// than U+0020, private use, unassigned) and every grapheme extender
// (combining marks) as \u{hex}, lowercase without leading zeros, e.g.
// "\u{1b}", "\u{7f}", "\u{a0}", "\u{301}". Single quotes are not escaped;
// other characters are copied as they are. Each invalid UTF-8 sequence is
// shown as U+FFFD. The tables come from the Rust standard library
// (tools/gen_unicode_tables.rs).
// Call it qualified (text::quoted): for a std::string argument, unqualified
// lookup also finds std::quoted.
std::string quoted(std::string_view s);

// Rust's printable test as the quoted form uses it: false for controls,
// format characters, separators other than U+0020, surrogates, private use
// and unassigned code points.
bool is_printable(char32_t c);

}  // namespace vorn::platform::text
