/*
 * Pins down which texts count as quotable, how escapes decode one layer at a time, and how hex
 * digits are drawn from a view. Two tests walk tables of named rows, so a new case is one more
 * row; the other two check fixed strings. The tests share no state and can run in any order.
 */
#include "platform/held/views.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::held {
namespace {

TEST(PeerText, OnlyTextIsQuoted) {
  struct Case {
    const char* name;
    // Built with an explicit length where a row holds NUL: without the 3, "a\0b" would end at "a"
    // and count as quotable.
    std::string text;
    bool quotable;
  };
  const Case cases[] = {
      {"plain", "sandbox template not found", true},
      {"tab and line breaks", "line one\tcolumn\r\nline two\n", true},
      {"past ASCII", "d\u00e9j\u00e0 vu \u2014 \U0001F511", true},
      {"empty", "", true},
      {"NUL", std::string("a\0b", 3), false},
      {"an escape sequence", "\x1b[31mred", false},
      {"form feed", "page\fbreak", false},
      {"DEL", "a\x7f", false},
      {"a C1 control", "next\u0085line", false},
      {"invalid UTF-8", "bad \xff byte", false},
      {"a truncated sequence", "cut \xe2\x82", false},
      {"UTF-16LE", std::string("n\0s\0e\0c\0", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quotable_text(c.text), c.quotable) << c.name;
}

TEST(PeerText, EachLayerOfEscapesDecoded) {
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;  // empty: nothing to decode
  };
  // Without ";" a numeric reference may stop before the digits do: "&#1000000010" gives a line
  // feed (10) and then "00000010", while "&#99999999;" is taken whole and becomes U+FFFD.
  const Case cases[] = {
      {"JSON", R"(a\"b\\c\/d\n\t\u0041)", "a\"b\\c/d\n\tA"},
      {"a surrogate pair", R"(\ud83d\udd11)", "\U0001F511"},
      {"a lone surrogate", R"(\ud83d!)", "\uFFFD!"},
      {"JavaScript", R"(\x26\u{1F511}\'\0)", std::string("&\U0001F511'\0", 7)},
      {"a shell's continued line", "ab\\\ncd", "abcd"},
      {"HTML", "&#110;&#x73;&amp;&lt;&quot;&nbsp;&sol;", "ns&<\" /"},
      {"an unknown reference stays", "&bogus; &# &#x; &", ""},
      {"a numeric reference without its ';', as HTML reads it", "&#110&#115 &#101c&#x31;", "ns ec1"},
      {"one past U+10FFFF, every digit taken", "&#99999999;:&#x110000;", "\uFFFD:\uFFFD"},
      {"a line break or blank before digits, without ';'", "&#1000000010:&#3200000010&#xa0000020",
       "\n00000010: 00000010\n0000020"},
      {"a legacy name without its ';', as HTML reads it", "&nbspa&copy&eacute;&COPY&notit;",
       " a\u00a9\u00e9\u00a9\u00acit;"},
      {"percent", "%41%2f%2F", "A//"},
      {"quoted-printable with soft breaks", "ab=\r\ncd=3D=C3=A9=\nx", "abcd=\u00e9x"},
      {"lower-case digits are not quoted-printable", "a=\nb=c3", "ab=c3"},
      {"without soft breaks only =3D", "key=AB12 pad=3D", "key=AB12 pad="},
      {"nothing to decode", "plain = text & 100% sure \\q", ""},
  };
  for (const auto& c : cases) {
    const auto layer = decode_escapes(c.text, false);
    if (c.decoded.empty()) {
      // The message reads layer only when the check fails, which is when it holds a value.
      EXPECT_FALSE(layer) << c.name << ": " << layer->bytes;
    } else {
      ASSERT_TRUE(layer) << c.name;
      EXPECT_EQ(layer->bytes, c.decoded) << c.name;
    }
  }
  // Each view loses its blanks, line breaks and invisible characters; a JSON
  // text inside a JSON string takes two layers.
  EXPECT_EQ(normalised_views("a b\r\n\tc\u200bd\u00a0e"), (std::vector<std::string>{"abcde"}));
  EXPECT_EQ(normalised_views(R"(x \\u0026 y)"), (std::vector<std::string>{R"(x\\u0026y)", R"(x\u0026y)", "x&y"}));
}

TEST(PeerText, AnExactFindMapsBackThroughEveryEscape) {
  const std::string text = "k=&#x61;b%63\\x64=\r\ne!";
  const auto layer = decode_escapes(text, true);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->bytes, "k=abcde!");
  // "abcde" starts at the "&" at 2 and ends before "!" at 20; the soft break, which yields no
  // byte, falls inside the span.
  EXPECT_EQ(layer->span_below(2, 7), (std::pair<std::size_t, std::size_t>{2, text.size() - 1}));
  EXPECT_EQ(layer->span_below(3, 4), (std::pair<std::size_t, std::size_t>{8, 9})) << "the b";
}

TEST(PeerText, TheHexDigitsOfAView) {
  EXPECT_EQ(hex_digits("37:E8:FA"), "37e8fa");
  EXPECT_EQ(hex_digits("{0x37, 0xE8, 0Xfa}"), "37e8fa");
  EXPECT_EQ(hex_digits("a0x"), "a0") << "a 0 that ends a number stays";
  // The "e" of "key" is a hex digit too, so words around a dump add to its digits.
  EXPECT_EQ(hex_digits("key: 37 e8"), "e37e8");
}

}  // namespace
}  // namespace vorn::platform::held
