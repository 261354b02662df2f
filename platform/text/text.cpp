/*
 * Decodes, validates, repairs, counts, cuts, trims, splits and quotes UTF-8 text that may hold
 * invalid bytes. decode_utf8 alone judges multi-byte sequences; the functions that walk characters
 * step by the length it returns and decide for themselves what an invalid result means. Repair and
 * quoting write one U+FFFD per maximal subpart, while counting and cutting take each invalid byte
 * as a character. No state is kept between calls, and returned views are slices of the argument,
 * so the caller's bytes must outlive them.
 */
#include "platform/text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::platform::text {

namespace {

// Both ends belong to the range. A table of these must be sorted and free of overlaps, because
// in_ranges tests a single candidate.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "platform/text/unicode_tables.inc"

// Finds the first range that starts above `c`; only the one before it can hold `c`. With {5, 9}
// and {20, 30}, c = 12 stops at {20, 30}, steps back to {5, 9} and fails 12 <= 9.
template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  // `c` lies below the first range, so there is nothing to step back to.
  if (it == std::begin(ranges)) return false;
  --it;
  return c <= it->hi;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the run of ASCII bytes at the start of `s`, eight at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  // The bound keeps each eight-byte load inside the view. The byte loop below takes the tail and
  // finds the exact spot in a word that had a high bit set.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Start of the last character of a non-empty `s`.
std::size_t last_char_start(std::string_view s) {
  std::size_t end = s.size();
  // A character has at most four bytes, so the walk back is bounded even in a long run of
  // continuation bytes.
  std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t i = end - 1;; --i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      Decoded d = decode_utf8(s.substr(i));
      // The sequence must also end exactly at the end of `s`. In C3 A9 80 the lead gives length 2,
      // not 3, so the stray 80 is returned as the last character.
      if (d.valid && i + d.length == end) return i;
      break;
    }
    if (i == lowest) break;
  }
  return end - 1;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

Decoded decode_utf8(std::string_view s) {
  if (s.empty()) return {0, 0, false};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    // The i bytes before this one fitted, so i is the length of the maximal subpart. The byte that
    // fails is not consumed: E2 82 7A returns 2 and leaves the 7A for the next call.
    if (i >= s.size()) return {kReplacementChar, i, false};
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kReplacementChar, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing first leaves only scalar values for the branches below, so what is appended is valid
  // UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // The byte at i is ASCII, so the prefix is at least 1 and the loop moves on.
      i += ascii_prefix(s.substr(i));
      continue;
    }
    Decoded d = decode_utf8(s.substr(i));
    if (!d.valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: one bad byte can become the three bytes of U+FFFD, so the result may
  // outgrow it.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_utf8(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += d.length;
  }
  return out;
}

std::size_t count_byte(std::string_view s, char b) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(b);
  // Each lane counts down by one per match (a compare gives -1); 255 steps
  // at most before the lanes are summed, so no lane overflows.
  while (s.size() - i >= 16) {
    __m128i lanes = _mm_setzero_si128();
    const std::size_t steps = std::min<std::size_t>((s.size() - i) / 16, 255);
    for (std::size_t k = 0; k < steps; ++k, i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, needle));
    }
    // Adds the eight lanes of each half into a 64-bit sum. A half is at most 8 * 255 = 2040, so
    // reading its low 32 bits loses nothing.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Takes the tail of under sixteen bytes, or the whole text where SSE2 is not available.
  for (; i < s.size(); ++i) count += s[i] == b ? 1 : 0;
  return count;
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Help pages count the characters of every text they wrap, and a pack
    // listing those of every prompt: ASCII without decoding, eight bytes at
    // a time where it runs on.
    if (s.size() - i >= 8) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, s.data() + i, 8);
      if ((eight & 0x8080808080808080) == 0) {
        i += 8;
        count += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      ++count;
      continue;
    }
    Decoded d = decode_utf8(s.substr(i));
    // Steps one byte, not d.length, through an invalid sequence, so a cut-off E2 82 counts as two.
    i += d.valid ? d.length : 1;
    ++count;
  }
  return count;
}

bool is_char_boundary(std::string_view s, std::size_t offset) {
  if (offset == 0 || offset == s.size()) return true;
  if (offset > s.size()) return false;
  if (!is_continuation(static_cast<unsigned char>(s[offset]))) return true;
  // A continuation byte is inside a character only when a valid sequence
  // that started before it covers it.
  std::size_t lowest = offset >= 3 ? offset - 3 : 0;
  for (std::size_t i = offset - 1;; --i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      Decoded d = decode_utf8(s.substr(i));
      // The nearest byte that is not a continuation decides. In C3 A9 80, offset 2 is a boundary:
      // the lead's sequence ends at 2 and does not cover the stray 80.
      return !(d.valid && i + d.length > offset);
    }
    if (i == lowest) break;
  }
  return true;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  // Stepping back ends at 0 at the latest, as 0 is a boundary. A limit of 2 on E2 82 AC gives an
  // empty view.
  std::size_t n = max_bytes;
  while (n > 0 && !is_char_boundary(s, n)) --n;
  return s.substr(0, n);
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_chars && i < s.size(); ++count) {
    Decoded d = decode_utf8(s.substr(i));
    // Same step as in count_chars, so both agree on what one character is.
    i += d.valid ? d.length : 1;
  }
  return s.substr(0, i);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_utf8(s.substr(i));
    if (!d.valid || !is_white_space(d.value)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // When the tail is invalid this is its last byte, which does not decode by itself, so the loop
    // ends and the byte stays.
    std::size_t start = last_char_start(s);
    Decoded d = decode_utf8(s.substr(start));
    if (!d.valid || !is_white_space(d.value)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // npos means that no piece is open; a run of white space therefore closes at most one piece and
  // adds no empty ones.
  std::size_t piece_start = std::string_view::npos;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    Decoded d = byte < 0x80 ? Decoded{byte, 1, true} : decode_utf8(s.substr(i));
    std::size_t step = d.valid ? d.length : 1;
    if (d.valid && is_white_space(d.value)) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(s.substr(piece_start, i - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += step;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(s.substr(piece_start));
  return pieces;
}

// The upper bound is tested here so that values beyond Unicode do not depend on the table.
bool is_printable(char32_t c) { return c <= 0x10FFFF && !in_ranges(kNotPrintable, c); }

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    Decoded d = decode_utf8(s.substr(i));
    // An invalid sequence carries the value U+FFFD, which matches no case, so it reaches the
    // default branch. There `valid` tells it from a real U+FFFD in the text.
    switch (d.value) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (!d.valid) {
          append_utf8(out, kReplacementChar);
        } else if (!is_printable(d.value) || in_ranges(kGraphemeExtendPrintable, d.value)) {
          append_hex_escape(out, d.value);
        } else {
          out.append(s.substr(i, d.length));
        }
    }
    // Steps over the whole maximal subpart, which is why a cut-off E2 82 shows as one U+FFFD.
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace vorn::platform::text
