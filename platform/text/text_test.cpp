/*
 * Checks the UTF-8 helpers against byte-level tables, from validation and decoding through repair,
 * counting, cutting and trimming to the quoted form. The tables are run row by row, with
 * SCOPED_TRACE showing which row failed, and the tests share no state. Broken sequences recur on
 * purpose, because the helpers treat them differently: a cut-off E2 82 is one unit to decode_utf8
 * and quoted, but two characters to count_chars. Some literals are split in two where the next
 * letter would otherwise be read as part of a hex escape.
 */
#include "platform/text/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

using namespace std::string_literals;

// `bytes` is a std::string so that a row can hold a NUL: "a\0b"s keeps all three bytes. On valid
// rows first_invalid is not read.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::size_t first_invalid;  // when invalid
};

// Rows sit on both sides of the limits: F4 8F BF BF is the last scalar value and F4 90 80 80 lies
// just above it; ED 9F BF comes just before the surrogates and ED A0 80 is the first of them. The
// expected offset is that of the sequence's first byte, so "abc" followed by a cut-off E2 82 gives
// 3, not 5.
TEST(Utf8, Validation) {
  const Utf8Case cases[] = {
      {"empty", "", true, 0},
      {"ascii", "hello", true, 0},
      {"nul is valid", "a\0b"s, true, 0},
      {"two-byte", "\xC3\xA9", true, 0},
      {"three-byte", "\xE2\x82\xAC", true, 0},
      {"four-byte", "\xF0\x9F\x98\x80", true, 0},
      {"max scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true, 0},
      {"U+D7FF before surrogates", "\xED\x9F\xBF", true, 0},
      {"U+E000 after surrogates", "\xEE\x80\x80", true, 0},
      {"lone continuation", "a\x80", false, 1},
      {"overlong slash C0 AF", "\xC0\xAF", false, 0},
      {"overlong C1 BF", "\xC1\xBF", false, 0},
      {"overlong three-byte E0 80 AF", "ab\xE0\x80\xAF", false, 2},
      {"overlong four-byte F0 80 80 AF", "\xF0\x80\x80\xAF", false, 0},
      {"surrogate U+D800", "\xED\xA0\x80", false, 0},
      {"surrogate U+DFFF", "x\xED\xBF\xBF", false, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"F5 lead", "\xF5\x80\x80\x80", false, 0},
      {"FF byte", "\xFF", false, 0},
      {"truncated two-byte", "\xC3", false, 0},
      {"truncated three-byte", "abc\xE2\x82", false, 3},
      {"truncated four-byte", "\xF0\x9F\x98", false, 0},
      {"truncated then ascii", "\xE2\x82z", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    auto at = first_invalid_utf8(c.bytes);
    if (c.valid) {
      EXPECT_FALSE(at.has_value());
    } else {
      // ASSERT, not EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(*at, c.first_invalid);
    }
  }
}

// The length matters as much as the value, since callers step by it. In E2 82 z the 82 is a
// fitting second byte, so the length is 2 and z is left alone. In E0 80 80 the second byte is
// below A0, so the length is 1 and the two 80s are judged afterwards, each by itself.
TEST(Utf8, DecodeStepsByMaximalSubpart) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9z", U'\u00E9', 2, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xE2\x82", kReplacementChar, 2, false},  // truncated: whole prefix
      {"\xE2\x82z", kReplacementChar, 2, false},
      {"\xF0\x9F\x98", kReplacementChar, 3, false},
      {"\xE0\x80\x80", kReplacementChar, 1, false},  // overlong: second byte fails
      {"\xED\xA0\x80", kReplacementChar, 1, false},  // surrogate
      {"\xC0\x80", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Decoded d = decode_utf8(c.bytes);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
  // Length 0 means that a loop stepping by `length` has to test for the end of the text itself.
  EXPECT_EQ(decode_utf8("").length, 0u);
}

// The appended values cover the encoded lengths one to four, then two values without a UTF-8 form,
// each of which becomes EF BF BD. In the repair case four replacements follow the b: one for the
// lone 80 and three for ED A0 80, where A0 is above the 9F allowed after ED and so no two of the
// bytes belong together.
TEST(Utf8, AppendAndRepair) {
  std::string out;
  append_utf8(out, U'a');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u20AC');
  append_utf8(out, U'\U0001F600');
  append_utf8(out, 0xD800);    // surrogate
  append_utf8(out, 0x110000);  // too large
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");

  // One U+FFFD per maximal subpart: E2 82 is one, the lone 80 another.
  EXPECT_EQ(to_valid_utf8("a\xE2\x82"
                          "b\x80\xED\xA0\x80"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Valid text must come back byte for byte.
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

// The long text adds up to 39: 16 ASCII, 1 for C3 A9, 13 ASCII, 1 for E2 82 AC, 1 for FF and 7
// ASCII. The last seven are too few for an eight-byte step and are counted singly.
TEST(Utf8, CountChars) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
  EXPECT_EQ(count_chars("a\xE2\x82"), 3u);  // invalid bytes count one each
  EXPECT_EQ(count_chars("\xFF\xFE"), 2u);
  // Runs of ASCII long and short, around and between other characters.
  EXPECT_EQ(count_chars("0123456789abcdef\xC3\xA9" + std::string(13, 'x') +
                        "\xE2\x82\xAC\xFF"
                        "1234567"),
            39u);
}

// Lengths around the sixteen-byte steps and the 255-step lane limit, every
// byte a match or one in seven, at offsets that leave a tail.
TEST(CountByte, MatchesAPlainCountAtEveryLength) {
  // The last length is 12249: three full blocks of 255 steps and nine bytes left for the plain
  // loop.
  for (const std::size_t n : {0, 1, 15, 16, 17, 31, 255 * 16 - 1, 255 * 16, 255 * 16 + 1, 3 * 255 * 16 + 9}) {
    const std::string all(n, '\n');
    // With every byte a match, a full block brings each lane to 255, the most it can hold.
    EXPECT_EQ(count_byte(all, '\n'), n) << n;
    std::string some(n, 'x');
    std::size_t want = 0;
    // `want` grows with each mark set: n = 17 marks 0, 7 and 14 and expects 3.
    for (std::size_t i = 0; i < n; i += 7, ++want) some[i] = '\n';
    EXPECT_EQ(count_byte(some, '\n'), want) << n;
    // Dropping three bytes loses only the mark at 0, hence want - 1, and moves the start so that
    // loads fall on other addresses. The guard also keeps substr from throwing on the shorter
    // strings.
    if (n > 3) EXPECT_EQ(count_byte(std::string_view(some).substr(3), '\n'), want - 1) << n;
  }
  // The whole byte is compared, not just its high bit, so 80 is no match for FF.
  EXPECT_EQ(count_byte("\xff\x80\xff", '\xff'), 2u);
}

// 37 is four eight-byte words and five bytes, so the character after the run falls inside a word
// and must be located byte by byte. In the first case scanning also has to resume on ASCII after a
// two-byte character.
TEST(Utf8, ValidationAfterLongAsciiRuns) {
  const std::string ascii(37, 'a');
  EXPECT_FALSE(first_invalid_utf8(ascii + "\xC3\xA9" + ascii).has_value());
  EXPECT_EQ(first_invalid_utf8(ascii + "\xC3" + ascii), 37u);
  EXPECT_EQ(first_invalid_utf8(ascii + ascii + "\xFF"), 74u);
}

// The text has one character of each encoded length, so its boundaries are 0, 1, 3, 6 and 10. A
// byte limit of 5 falls inside the third character and backs up to 3; a limit of 100 is more than
// the text and keeps all of it.
TEST(Utf8, Truncate) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  struct Case {
    std::size_t max;
    std::size_t bytes_len;
  } by_bytes[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {100, 10}};
  for (auto c : by_bytes) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_bytes(s, c.max), s.substr(0, c.bytes_len));
  }
  // Here `max` counts characters and bytes_len is still in bytes: two characters are 1 + 2 = 3
  // bytes.
  struct CharCase {
    std::size_t max;
    std::size_t bytes_len;
  } by_chars[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}, {9, 10}};
  for (auto c : by_chars) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_chars(s, c.max), s.substr(0, c.bytes_len));
  }
  // Stray bytes are characters of their own and may be cut after.
  EXPECT_EQ(truncate_bytes("a\x80\x80z", 2), "a\x80");
  EXPECT_EQ(truncate_chars("\x80\x80z", 2), "\x80\x80");
  // A truncated sequence at the end: each byte stands alone.
  EXPECT_EQ(truncate_bytes("ab\xE2\x82", 3), "ab\xE2");
}

// Offsets 2 and 3 are the continuation bytes of the three-byte character. 5 is the size of the
// text and counts as a boundary, while 6 is past the end and does not.
TEST(Utf8, CharBoundary) {
  const std::string s =
      "a\xE2\x82\xAC"
      "b";
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_FALSE(is_char_boundary(s, 3));
  EXPECT_TRUE(is_char_boundary(s, 4));
  EXPECT_TRUE(is_char_boundary(s, 5));
  EXPECT_FALSE(is_char_boundary(s, 6));
}

TEST(WhiteSpace, PropertySet) {
  const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                              0x2000, 0x2001, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : members) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Many of these are direct neighbours of members, such as 0x08 and 0x0E around 0x09..0x0D, or
  // 0x84 and 0x86 around 0x85, so a range widened by one fails here.
  const char32_t non_members[] = {0x00, 0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x7F,   0x84, 0x86,    0x9F,
                                  0xA1, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 'a',  0x10FFFF};
  for (char32_t c : non_members) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimAndSplit) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85", zwsp = "\xE2\x80\x8B",
                    lsep = "\xE2\x80\xA8";
  // `trimmed`, `start` and `end` are the results of trim, trim_start and trim_end. Invalid bytes
  // stop trimming from either side, and so does the zero width space.
  struct Case {
    std::string in;
    std::string trimmed;
    std::string start;
    std::string end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x"},
      {nel + lsep + "y" + nel, "y", "y" + nel, nel + lsep + "y"},
      {zwsp + "z" + zwsp, zwsp + "z" + zwsp, zwsp + "z" + zwsp, zwsp + "z" + zwsp},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \xE2\x80", "\xE2\x80", "\xE2\x80", " \xE2\x80"},  // cut sequence stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space(" \t "), V{});
  EXPECT_EQ(split_white_space("a"), V{"a"});
  EXPECT_EQ(split_white_space("  one two\t\tthree\n"), (V{"one", "two", "three"}));
  // Two ideographic spaces in a row must not give an empty piece, and the zero width space must
  // not split the last one.
  std::string mixed = "a" + nbsp + "b" + ideo + ideo + "c" + zwsp + "d";
  // The last expected view points into a temporary string, which lives until the comparison is
  // done.
  EXPECT_EQ(split_white_space(mixed), (V{"a", "b", "c" + zwsp + "d"}));
}

// The raw strings include the surrounding quotes, so the first row expects just two quote
// characters for an empty text.
TEST(Quoted, SimpleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::quoted(c.in), c.out);
  }
}

TEST(Quoted, EveryControlCharacter) {
  for (char32_t c = 0; c < 0x20; ++c) {
    std::string in;
    append_utf8(in, c);
    std::string expected;
    switch (c) {
      case 0:
        expected = R"("\0")";
        break;
      case 9:
        expected = R"("\t")";
        break;
      case 10:
        expected = R"("\n")";
        break;
      case 13:
        expected = R"("\r")";
        break;
      default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\"\\u{%x}\"", static_cast<unsigned>(c));
        expected = buf;
      }
    }
    EXPECT_EQ(text::quoted(in), expected) << static_cast<unsigned>(c);
  }
  // 0x7F is a single byte and 0x80..0x9F take two, so both the one-byte and the decoded path to
  // the hex escape are covered.
  for (char32_t c = 0x7F; c <= 0x9F; ++c) {
    std::string in;
    append_utf8(in, c);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"\\u{%x}\"", static_cast<unsigned>(c));
    EXPECT_EQ(text::quoted(in), buf) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(text::quoted("\x01"), R"("\u{1}")");
  EXPECT_EQ(text::quoted("\x0b\x0c"), R"("\u{b}\u{c}")");
}

// The trace shows `out` rather than `in`, since many of the inputs would be invisible. The
// combining accent is escaped even after a plain e, which itself is copied.
TEST(Quoted, NonPrintableUnicodeAndGraphemeExtenders) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xC2\xA0", R"("\u{a0}")"},              // no-break space (Zs)
      {"\xC2\xAD", R"("\u{ad}")"},              // soft hyphen (Cf)
      {"\xE2\x80\x8B", R"("\u{200b}")"},        // zero width space (Cf)
      {"\xE2\x80\xA8", R"("\u{2028}")"},        // line separator
      {"\xE2\x80\xA9", R"("\u{2029}")"},        // paragraph separator
      {"\xE3\x80\x80", R"("\u{3000}")"},        // ideographic space
      {"\xEF\xBB\xBF", R"("\u{feff}")"},        // byte order mark
      {"\xEE\x80\x80", R"("\u{e000}")"},        // private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},  // noncharacter, unassigned
      {"e\xCC\x81", R"("e\u{301}")"},           // combining acute accent
      {"\xE2\x80\x8D", R"("\u{200d}")"},        // zero width joiner (Cf)
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},     // euro sign stays
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // U+FFFD stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(text::quoted(c.in), c.out);
  }
  EXPECT_TRUE(is_printable(U' '));
  // Above the last code point, so the range check answers.
  EXPECT_FALSE(is_printable(0x110000));
  EXPECT_FALSE(is_printable(U'\n'));
  EXPECT_FALSE(is_printable(0x200B));
  EXPECT_TRUE(is_printable(0x301));  // printable, but escaped as an extender
  EXPECT_TRUE(is_printable(U'"'));
}

// The replacement is written as the character itself, not as an escape. The count follows the
// decoder's steps: C0 AF gives two and ED A0 80 gives three.
TEST(Quoted, InvalidUtf8BecomesReplacementPerSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(text::quoted("a\xFF"
                         "b"),
            "\"a" + fffd + "b\"");
  EXPECT_EQ(text::quoted("\xE2\x82"), "\"" + fffd + "\"");  // one truncated sequence
  EXPECT_EQ(text::quoted("\xC0\xAF"), "\"" + fffd + fffd + "\"");
  EXPECT_EQ(text::quoted("\xED\xA0\x80"), "\"" + fffd + fffd + fffd + "\"");
  // The newline that breaks the sequence is not swallowed: E2 82 is replaced as one unit, then the
  // newline gets its own escape.
  EXPECT_EQ(text::quoted("\xE2\x82\n"), "\"" + fffd + "\\n\"");
}

}  // namespace
}  // namespace vorn::platform::text
