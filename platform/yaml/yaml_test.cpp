#include "platform/yaml/yaml.hpp"

#include <yaml.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::platform::yaml {
namespace {

TEST(Parse, BuildsMappingsInOrderWithDuplicatesAndPositions) {
  const auto root = parse("name: a\nlist:\n  - x\n  - 'y'\nname: b\nempty:\n");
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE((*root)->is_mapping());
  const auto& pairs = (*root)->pairs;
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first->value, "name");
  EXPECT_EQ(pairs[3].first->value, "empty");
  EXPECT_TRUE(pairs[3].second->is_null());
  EXPECT_EQ(pairs[2].first->value, "name");
  EXPECT_EQ(pairs[2].first->mark.line, 5);
  EXPECT_EQ(pairs[2].first->mark.column, 1);
  const auto& list = pairs[1].second;
  ASSERT_TRUE(list->is_sequence());
  EXPECT_TRUE(list->items[0]->plain);
  EXPECT_FALSE(list->items[1]->plain);
  EXPECT_EQ(list->items[1]->value, "y");
}

TEST(Parse, EmptyTextsAreNullAndErrorsSayWhere) {
  EXPECT_TRUE((*parse(""))->is_null());
  EXPECT_TRUE((*parse("# only a comment\n"))->is_null());
  const auto bad = parse("a: [1, 2\nb: c\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(" at line "), std::string::npos) << bad.error().message();
  const auto key = parse("? [a, b]\n: c\n");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "a mapping key must be a scalar at line 1 column 3");
  const auto alias = parse("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(alias);
  EXPECT_EQ((*alias)->pairs[1].second, (*alias)->pairs[0].second);
}

// Texts a YAML reader must refuse, each with where: several were read as
// something else before (an open quote ran to the end, a key below a list
// was dropped, a control character was kept).
TEST(Parse, RefusesWhatIsNotYamlAndSaysWhere) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a: [1, 2\nb: c\n",
       "did not find expected ',' or ']' at line 2 column 2 (while parsing a flow sequence at line 1 column 4)"},
      {"a: \"open\n",
       "found unexpected end of stream at line 2 column 1 (while scanning a quoted scalar at line 1 column 4)"},
      {"- a\nb: c\n",
       "did not find expected '-' indicator at line 2 column 1 (while parsing a block collection at line 1 column 1)"},
      {"a: \"\x01\"\n", "control characters are not allowed at line 1 column 5"},
      {"a: 1\nb: caf\xC3\xA9\xFF\n", "invalid leading UTF-8 octet at line 2 column 8"},
      {"x: *nope\n", "the referenced anchor is not defined at line 1 column 4"},
      {"x: &a [*a]\n", "an alias refers to a node that is not complete yet at line 1 column 8"},
      {std::string(513, '[') + std::string(513, ']'), "collections nest deeper than 512 levels at line 1 column 513"},
  };
  for (const auto& c : cases) {
    const auto root = parse(c.text);
    ASSERT_FALSE(root) << c.text;
    EXPECT_EQ(root.error().message(), c.message) << c.text;
  }
  EXPECT_TRUE(parse(std::string(512, '[') + std::string(512, ']')));
}

// What YAML 1.2 reads: CR alone breaks a line; NEL, LS and PS are text
// (the reader underneath takes them for line breaks), also next to an
// escape that names the character standing in for them; escapes give
// UTF-8; columns count characters.
TEST(Parse, ReadsYaml12Text) {
  const auto breaks = parse("a: 1\rb: 2\r");
  ASSERT_TRUE(breaks) << breaks.error().message();
  ASSERT_EQ((*breaks)->pairs.size(), 2u);
  EXPECT_EQ((*breaks)->pairs[1].second->value, "2");

  const std::string ls = "\xE2\x80\xA8", nel = "\xC2\x85", ps = "\xE2\x80\xA9";
  const auto text =
      parse("plain: a" + ls + "b" + nel + "c" + ps + "d\nquoted: \"a" + ls + "  b \\uE000\"\nblock: |\n  a" + ls +
            "b\n" + ls + "key: [x" + ls + ", \xEE\x80\x80]\nescapes: \"\\_\\N\"\n");
  ASSERT_TRUE(text) << text.error().message();
  const auto& pairs = (*text)->pairs;
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].second->value, "a" + ls + "b" + nel + "c" + ps + "d");
  EXPECT_EQ(pairs[1].second->value, "a" + ls + "  b \xEE\x80\x80");
  EXPECT_EQ(pairs[2].second->value, "a" + ls + "b\n");
  EXPECT_EQ(pairs[3].first->value, ls + "key");
  ASSERT_EQ(pairs[3].second->items.size(), 2u);
  EXPECT_EQ(pairs[3].second->items[0]->value, "x" + ls);
  EXPECT_EQ(pairs[3].second->items[1]->value, "\xEE\x80\x80");
  EXPECT_EQ(pairs[3].second->items[1]->mark.column, 12);
  EXPECT_EQ(pairs[4].second->value, "\xC2\xA0" + nel);

  for (const char* null : {"~", "null", "Null", "NULL", "", "!!null ~", "!!null \"\""}) {
    const auto root = parse(std::string("v: ") + null + "\n");
    ASSERT_TRUE(root) << null;
    EXPECT_TRUE((*root)->pairs.at(0).second->is_null()) << null;
  }
  for (const char* text : {"nul", "'null'", "!!str ~", "! null"}) {
    const auto root = parse(std::string("v: ") + text + "\n");
    ASSERT_TRUE(root) << text;
    EXPECT_TRUE((*root)->pairs.at(0).second->is_scalar()) << text;
  }
}

// "key: [&a <anchored>, *a, *a, ...]" with `aliases` aliases.
std::string aliased_list(const std::string& anchored, std::size_t aliases) {
  std::string text = "key: [&a " + anchored;
  for (std::size_t i = 0; i < aliases; ++i) text += ", *a";
  return text + "]\n";
}

// The column of the n-th alias (1-based) in such a list.
int alias_column(const std::string& anchored, std::size_t n) {
  return static_cast<int>(std::string("key: [&a ").size() + anchored.size() + 2 + (n - 1) * 4 + 1);
}

TEST(Parse, AliasesExpandWithinBounds) {
  const std::string quarter(kMaxAliasedBytes / 4, 'S');
  const std::string nine = "[x, x, x, x, x, x, x, x, x]";  // ten nodes
  const std::string bytes_error = "aliases expand the document by more than 4194304 bytes of text";
  const std::string nodes_error = "aliases expand the document by more than 100000 nodes";
  const struct {
    const char* name;
    std::string anchored;
    std::size_t aliases;
    std::optional<std::string> error;  // at the alias that crosses the bound
    std::size_t crossing = 0;
  } cases[] = {
      {"text exactly at the bound", "'" + quarter + "'", 4, {}},
      {"text a byte past it", "'" + quarter + "S'", 4, bytes_error, 4},
      {"the persona bomb", "'" + std::string(100000, 'S') + "'", 10000, bytes_error, 42},
      {"nodes exactly at the bound", nine, 10000, {}},
      {"nodes one past it", nine, 10001, nodes_error, 10001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = parse(aliased_list(c.anchored, c.aliases));
    if (!c.error) {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ((*root)->pairs.at(0).second->items.size(), c.aliases + 1);
      continue;
    }
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(),
              *c.error + " at line 1 column " + std::to_string(alias_column(c.anchored, c.crossing)));
  }

  // Nested lists multiply: ten levels of ten aliases stand for 10^10 nodes.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 10; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) laughs += ", " + prev;
    laughs += "]\n";
  }
  const auto bomb = parse(laughs);
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().message().starts_with(nodes_error + " at line ")) << bomb.error().message();
}

TEST(CoreSchema, ReadsPlainScalarsOnly) {
  struct Case {
    std::string text;
    std::optional<bool> boolean;
    std::optional<long long> integer;
    std::optional<unsigned long long> unsigned_integer;
    std::optional<double> number;
    std::string described;
  };
  const Case cases[] = {
      {"true", true, {}, {}, {}, "boolean `true`"},
      {"FALSE", false, {}, {}, {}, "boolean `false`"},
      {"yes", {}, {}, {}, {}, "string \"yes\""},
      {"'true'", {}, {}, {}, {}, "string \"true\""},
      {"42", {}, 42, 42, 42.0, "integer `42`"},
      {"-1", {}, -1, {}, -1.0, "integer `-1`"},
      {"0x1F", {}, 31, 31, 31.0, "integer `0x1F`"},
      {"18446744073709551615",
       {},
       {},
       18446744073709551615ULL,
       18446744073709551615.0,
       "integer `18446744073709551615`"},
      {"1.5", {}, {}, {}, 1.5, "floating point `1.5`"},
      {"4096.0", {}, {}, {}, 4096.0, "floating point `4096.0`"},
      {"1e3", {}, {}, {}, 1000.0, "floating point `1e3`"},
      {"-.inf", {}, {}, {}, -HUGE_VAL, "floating point `-.inf`"},
      {"\"7\"", {}, {}, {}, {}, "string \"7\""},
      {"1.2.3", {}, {}, {}, {}, "string \"1.2.3\""},
      {"[a]", {}, {}, {}, {}, "sequence"},
      {"{a: b}", {}, {}, {}, {}, "map"},
      {"~", {}, {}, {}, {}, "unit value"},
      // -0 is the integer 0, -0.0 a float.
      {"-0", {}, 0, 0, 0.0, "integer `-0`"},
      {"-0.0", {}, {}, {}, -0.0, "floating point `-0.0`"},
      // Integers past 64 bits are integers still: numbers, in no integer type.
      {"123456789012345678901234567890", {}, {}, {}, 1.2345678901234568e29, "integer `123456789012345678901234567890`"},
      // Hex and octal ones past 64 bits name bits no number holds.
      {"0x10000000000000000", {}, {}, {}, {}, "integer `0x10000000000000000`"},
      {"0o2000000000000000000000", {}, {}, {}, {}, "integer `0o2000000000000000000000`"},
      {"0xFFFFFFFFFFFFFFFF", {}, {}, 18446744073709551615ULL, 18446744073709551615.0, "integer `0xFFFFFFFFFFFFFFFF`"},
      {"-9223372036854775809", {}, {}, {}, -9223372036854775809.0, "integer `-9223372036854775809`"},
      // The core schema's tags decide the type, the value checked against it.
      {"!!float 1", {}, {}, {}, 1.0, "floating point `1`"},
      {"!!float '2.5'", {}, {}, {}, 2.5, "floating point `2.5`"},
      {"!!int \"12\"", {}, 12, 12, 12.0, "integer `12`"},
      {"!!int -0", {}, 0, 0, 0.0, "integer `-0`"},
      {"!!bool 'true'", true, {}, {}, {}, "boolean `true`"},
      {"!!str 12", {}, {}, {}, {}, "string \"12\""},
      {"!!str true", {}, {}, {}, {}, "string \"true\""},
      {"!<tag:yaml.org,2002:int> 5", {}, 5, 5, 5.0, "integer `5`"},
      {"! 12", {}, {}, {}, {}, "string \"12\""},
      {"!!map {a: b}", {}, {}, {}, {}, "map"},
  };
  for (const auto& c : cases) {
    const auto node = parse("v: " + c.text);
    ASSERT_TRUE(node) << c.text;
    const Node& v = *(*node)->pairs.at(0).second;
    EXPECT_EQ(as_bool(v), c.boolean) << c.text;
    EXPECT_EQ(as_int(v), c.integer) << c.text;
    EXPECT_EQ(as_uint(v), c.unsigned_integer) << c.text;
    EXPECT_EQ(as_float(v), c.number) << c.text;
    EXPECT_EQ(describe(v), c.described) << c.text;
  }
}

// Readings where a YAML 1.1 reader (libyaml underneath) and YAML 1.2 part:
// the 1.2 one is what comes out.
TEST(Parse, ReadsWhatYaml11ReadsOtherwiseAsYaml12Does) {
  const auto items = [](std::string_view text) {
    std::vector<std::string> out;
    const auto root = parse(text);
    if (!root) return std::vector<std::string>{"!" + root.error().message()};
    const Node& list = *(*root)->pairs.at(0).second;
    for (const auto& item : list.items) {
      if (item->is_mapping()) {
        for (const auto& [k, v] : item->pairs)
          out.push_back("{" + k->value + ": " + (v->is_null() ? "~" : v->value) + "}");
      } else {
        out.push_back(item->value);
      }
    }
    return out;
  };
  using Items = std::vector<std::string>;
  EXPECT_EQ(items("k: [?a]"), (Items{"?a"}));
  EXPECT_EQ(items("k: [?a, ?b c, ? d]"), (Items{"?a", "?b c", "{d: ~}"}));
  EXPECT_EQ(items("k: [?a: b, ?a: ]"), (Items{"{?a: b}", "{?a: ~}"}));
  EXPECT_EQ(items("k: [a?b, '?c']"), (Items{"a?b", "?c"}));
  const auto map = parse("k: {?a: b, ?c}");
  ASSERT_TRUE(map) << map.error().message();
  const Node& m = *(*map)->pairs.at(0).second;
  ASSERT_EQ(m.pairs.size(), 2u);
  EXPECT_EQ(m.pairs[0].first->value, "?a");
  EXPECT_EQ(m.pairs[0].first->mark.column, 5);
  EXPECT_EQ(m.pairs[1].first->value, "?c");
  EXPECT_TRUE(m.pairs[1].second->is_null());
  const auto block = parse("- ?a\n- a #c\n- \"b\" #c\n- [x] #c\n");
  ASSERT_TRUE(block) << block.error().message();
  EXPECT_EQ((*block)->items.at(0)->value, "?a");
  // An anchor or a tag before "?a"; a ":" that a flow indicator follows
  // ends the plain key; a tag that one follows stands on an empty scalar.
  EXPECT_EQ(items("k: [&x ?a, !!str ?b, *x]"), (Items{"?a", "?b", "?a"}));
  EXPECT_EQ(items("k: [{name: &x ?a}]"), (Items{"{name: ?a}"}));
  EXPECT_EQ(items("k: [{keywords:[a]}, {b:{c: d}}, {e:}, f:[g]]"), (Items{"{keywords: }", "{b: }", "{e: ~}", "{f: }"}));
  EXPECT_EQ(items("k: [!!str, !!str]"), (Items{"", ""}));
  EXPECT_EQ(items("k: [!!str]"), (Items{""}));
  EXPECT_EQ(items("k: [a:b, 'c':[d]]"), (Items{"a:b", "{c: }"}));
  // A ":" where a node may begin, what a plain scalar holds after it,
  // begins one; after a node it is a value's indicator.
  const struct {
    const char* text;
    Items items;
  } colons[] = {
      {"k: [:a]", {":a"}},
      {"k: [a, :b,:c , ::d, :#e, :\"f\"]", {"a", ":b", ":c", "::d", ":#e", ":\"f\""}},
      {"k: [&x :a, !!str :b, *x, &y !!str :c]", {":a", ":b", ":a", ":c"}},
      {"k: [:a: b, ? :c, :d:e, ::]", {"{:a: b}", "{:c: ~}", ":d:e", "{:: ~}"}},
      {"k: [{a: :b}, {\"a\"::b}, {:a}, {:a :b}]", {"{a: :b}", "{a: :b}", "{:a: ~}", "{:a :b: ~}"}},
      {"k: [:a\n  :b, \n :c]", {":a :b", ":c"}},
      {"k: [a: b, \"a\":b, 'a' :b, a:b]", {"{a: b}", "{a: b}", "{a: b}", "a:b"}},
      {"k: [?:a, -a, {-: b}, ?-]", {"?:a", "-a", "{-: b}", "?-"}},
      // A "?" that an indicator follows begins a plain scalar too.
      {"k: [??, a, ??]", {"??", "a", "??"}},
      {"k: [?#, ?&, ?*, ?|, ?', ?%, ?@, ?!, ?`, ?>, ?\"]",
       {"?#", "?&", "?*", "?|", "?'", "?%", "?@", "?!", "?`", "?>", "?\""}},
      {"k: [??a, ?!b c, &x ??, *x]", {"??a", "?!b c", "??", "??"}},
      {"k: [??: b, {??: c}, {?#}]", {"{??: b}", "{??: c}", "{?#: ~}"}},
      // And in a flow collection on a line of its own, which the scanner
      // hands over only once it has seen the collection's end.
      {"k:\n  [??, ?>, ?|, ?%, ?@, ?`, ?&, ?*, ?', ?\", ?#]",
       {"??", "?>", "?|", "?%", "?@", "?`", "?&", "?*", "?'", "?\"", "?#"}},
      {"k:\n  [??a, ?&a, ?!, ?!a, &b ?> x]", {"??a", "?&a", "?!", "?!a", "?> x"}},
      {"k: &q\n  [??]", {"??"}},
      {"k: !!seq\n  [??, {??: c}, {?#}]", {"??", "{??: c}", "{?#: ~}"}},
      {"k:\r\n  [??,\r\n   ?>]\r\n", {"??", "?>"}},
      // A comment after a blank, in a flow collection's lines.
      {"k: [ #c\n  a, #d\n  b,\t#e\n  ]", {"a", "b"}},
  };
  for (const auto& c : colons) EXPECT_EQ(items(c.text), c.items) << c.text;
  const auto colon = parse("k: [a, :b]");
  ASSERT_TRUE(colon) << colon.error().message();
  EXPECT_EQ((*colon)->pairs.at(0).second->items.at(1)->mark.column, 8);
  // A JSON surrogate pair in double quotes is one character; a lone
  // surrogate, or one in another style, stays what it was.
  const auto one = [](std::string_view text) {
    const auto root = parse(text);
    return root ? (*root)->pairs.at(0).second->value : "!" + root.error().message();
  };
  EXPECT_EQ(one("k: \"\\ud83d\\ude00\""), "\xF0\x9F\x98\x80");
  EXPECT_EQ(one("k: \"a\\uD83D\\uDE00b\\ud83d\\ude01\""),
            "a\xF0\x9F\x98\x80"
            "b\xF0\x9F\x98\x81");
  EXPECT_EQ(one("k: '\\ud83d\\ude00'"), "\\ud83d\\ude00");
  EXPECT_EQ(one("k: \\ud83d\\ude00"), "\\ud83d\\ude00");
  EXPECT_EQ(one("k: \"\\\\ud83d\\\\ude00\""), "\\ud83d\\ude00");
  EXPECT_EQ(one("k: x:[y]"), "x:[y]") << "outside a flow collection a plain scalar holds it";

  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"c: \"a\"#c\n", "a comment needs a blank before its `#` at line 1 column 7"},
      {"c: 'a'#c\n", "a comment needs a blank before its `#` at line 1 column 7"},
      {"c: [a]#c\n", "a comment needs a blank before its `#` at line 1 column 7"},
      {"c: {a: \"\xC3\xA9\"}#c\n", "a comment needs a blank before its `#` at line 1 column 12"},
      {"c: [#a,\n  b]\n", "a comment needs a blank before its `#` at line 1 column 5"},
      {"c: {#a: b}\n", "a comment needs a blank before its `#` at line 1 column 5"},
      {"c: [a,#b]\n", "a comment needs a blank before its `#` at line 1 column 7"},
      {"c: {k: [a],#c\n  m: true}\n", "a comment needs a blank before its `#` at line 1 column 12"},
      {"c: [a, b,#c\n  ]\n", "a comment needs a blank before its `#` at line 1 column 10"},
      {"v: !!int abc\n", "\"abc\" is not a valid !!int at line 1 column 4"},
      {"v: !!int 1.5\n", "\"1.5\" is not a valid !!int at line 1 column 4"},
      {"v: !!float abc\n", "\"abc\" is not a valid !!float at line 1 column 4"},
      {"v: !!bool yes\n", "\"yes\" is not a valid !!bool at line 1 column 4"},
      {"v: !!null x\n", "\"x\" is not a valid !!null at line 1 column 4"},
      {"v: !!str [1]\n", "the tag !!str cannot be on a sequence at line 1 column 4"},
      {"v: !!seq {a: 1}\n", "the tag !!seq cannot be on a map at line 1 column 4"},
      {"v: !!map x\n", "the tag !!map cannot be on a scalar at line 1 column 4"},
      {"v: \"\\ud83d\"\n",
       "found invalid Unicode character escape code at line 1 column 7 (while parsing a quoted scalar at line 1 column "
       "4)"},
      {"v: \"\\ude00\\ud83d\"\n",
       "found invalid Unicode character escape code at line 1 column 7 (while parsing a quoted scalar at line 1 column "
       "4)"},
      // The marks after a mended place are the text's own.
      {"v: \"\\ud83d\\ude00\" x\n",
       "did not find expected key at line 1 column 19 (while parsing a block mapping at line 1 column 1)"},
      {"v: [a:[b]] x\n",
       "did not find expected key at line 1 column 12 (while parsing a block mapping at line 1 column 1)"},
      {"v: [:a, :b] x\n",
       "did not find expected key at line 1 column 13 (while parsing a block mapping at line 1 column 1)"},
      // A "-" that a flow indicator follows begins a block sequence's entry,
      // which no flow collection holds.
      {"v: [-]\n",
       "did not find expected node content at line 1 column 5 (while parsing a flow node at line 1 column 5)"},
      {"v: [a, -]\n",
       "did not find expected node content at line 1 column 8 (while parsing a flow node at line 1 column 8)"},
      {"v: {a: -, b}\n",
       "did not find expected node content at line 1 column 8 (while parsing a flow node at line 1 column 8)"},
      {"v: [:a, -]\n",
       "did not find expected node content at line 1 column 9 (while parsing a flow node at line 1 column 9)"},
  };
  for (const auto& c : refused) {
    const auto root = parse(c.text);
    ASSERT_FALSE(root) << c.text;
    EXPECT_EQ(root.error().message(), c.message) << c.text;
  }
}

// A tree as a line of JSON-like text (texts quoted, nulls as null), or "!"
// and the refusal.
std::string shown(std::string_view text) {
  const auto root = parse(text, Strictness::one_document);
  if (!root) return "!" + root.error().message();
  std::string out;
  const auto quote = [&](const std::string& v) {
    out += '"';
    for (const char c : v) out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    out += '"';
  };
  const std::function<void(const Node&)> show = [&](const Node& n) {
    if (n.is_null()) {
      out += "null";
    } else if (n.is_scalar()) {
      quote(n.value);
    } else if (n.is_sequence()) {
      out += '[';
      for (std::size_t i = 0; i < n.items.size(); ++i) out += i == 0 ? "" : ",", show(*n.items[i]);
      out += ']';
    } else {
      out += '{';
      for (std::size_t i = 0; i < n.pairs.size(); ++i)
        out += i == 0 ? "" : ",", show(*n.pairs[i].first), out += ':', show(*n.pairs[i].second);
      out += '}';
    }
  };
  show(**root);
  return out;
}

// What YAML 1.2 reads where libyaml's scanner refuses or misreads it:
// anchors' and aliases' names of any characters but blanks and flow
// indicators, tabs as separation, on lines of blanks and starting a block's
// first line of text, ":?" in a flow collection's plain scalar; and what
// YAML 1.2 refuses where the scanner reads on: a tab before a block
// collection on its indicator's line, a quoted scalar's line not indented
// past its block.
TEST(Parse, ReadsAnchorsTabsAndQuotedLinesAsYaml12Does) {
  const struct {
    const char* text;
    const char* read;
  } cases[] = {
      {"k: [&a.b x, *a.b]", R"({"k":["x","x"]})"},
      {"k: [&\xC3\xA9 x, *\xC3\xA9]", R"({"k":["x","x"]})"},
      {"k: [&a/b x, *a/b]", R"({"k":["x","x"]})"},
      {"k: [&a@ x, *a@]", R"({"k":["x","x"]})"},
      {"k: [&a:b x, *a:b]", R"({"k":["x","x"]})"},
      {"k: [&a?b x, *a?b]", R"({"k":["x","x"]})"},
      {"k: &a#x y\nj: *a#x", R"({"k":"y","j":"y"})"},
      {"k: &a: x\nj: *a:", R"({"k":"x","j":"x"})"},
      {"k: [&.x y, *.x]", R"({"k":["y","y"]})"},
      // Names stay apart, from each other and from the text's own.
      {"k: [&a x, &a.b y, *a, *a.b]", R"({"k":["x","y","x","y"]})"},
      {"k: [&_0 x, &a.b y, *_0, *a.b]", R"({"k":["x","y","x","y"]})"},
      {"k: [&a.b x, *a.b] y",
       "!did not find expected key at line 1 column 19 (while parsing a block mapping at line 1 "
       "column 1)"},
      {"k: [&ab x, *a.b]", "!the referenced anchor is not defined at line 1 column 12"},
      {"k: {*a: b}", "!the referenced anchor is not defined at line 1 column 5"},
      {"k: [& x]",
       "!did not find expected alphabetic or numeric character at line 1 column 6 (while scanning an "
       "anchor at line 1 column 5)"},

      {"k:\n  -\ta\n  - b", R"({"k":["a","b"]})"},
      {"k:\n  - \ta", R"({"k":["a"]})"},
      {"k:\r\n  -\t\ta\r\n  - b", R"({"k":["a","b"]})"},
      {"? \ta\n: \tb", R"({"a":"b"})"},
      {"-\t\n  a: b", R"([{"a":"b"}])"},
      {"- \t{a: b}", R"([{"a":"b"}])"},
      {"- \t&a x\n- *a", R"(["x","x"])"},
      {"- \ta: b", "!found a tab character that violates indentation at line 1 column 3"},
      {"-\t-\ta", "!found a tab character that violates indentation at line 1 column 2"},
      {"- \t[a]: b", "!found a tab character that violates indentation at line 1 column 3"},
      {"- \t&a x: y", "!found a tab character that violates indentation at line 1 column 3"},
      {"k:\n  ? \ta: b", "!found a tab character that violates indentation at line 2 column 5"},

      {"k:\n  - |\n    \ta\n", R"({"k":["\ta\n"]})"},
      {"avatar: >-\n  \tt\n", R"({"avatar":"\tt"})"},
      {"avatar: >- # c\r\n  \tt\r\n", R"({"avatar":"\tt"})"},
      {"k: |\n \t\n  a\n", R"({"k":"\t\n a\n"})"},
      {"k: |\n  \n   \ta\n", R"({"k":"\n\ta\n"})"},
      {"k: |\n   \n  \ta\n",
       "!found a tab character where an indentation space is expected at line 3 column 3 (while "
       "scanning a block scalar at line 1 column 4)"},
      {"k: |\n\ta\n",
       "!found a tab character where an indentation space is expected at line 2 column 1 (while "
       "scanning a block scalar at line 1 column 4)"},

      {"k:\n  - a\n\t\n  - b", R"({"k":["a","b"]})"},
      {"k:\r\n  - a\r\n  \t  \r\n  - b", R"({"k":["a","b"]})"},
      {"k: a\n\t# c\nj: b", R"({"k":"a","j":"b"})"},
      {"k: a\n \t\n  b", R"({"k":"a\nb"})"},
      {"\t\nk: a", R"({"k":"a"})"},
      {"k: \"a\"\n\t \t\nj: b", R"({"k":"a","j":"b"})"},
      {"k: a\n\t\n  b",
       "!did not find expected key at line 3 column 3 (while parsing a block mapping at line 1 column "
       "1)"},
      {"k:\n\t- a",
       "!found character that cannot start any token at line 2 column 1 (while scanning for the next "
       "token at line 2 column 1)"},

      {"k: [:?]", R"({"k":[":?"]})"},
      {"k: [a:?b, a:?, ?:?, &x :?]", R"({"k":["a:?b","a:?","?:?",":?"]})"},
      {"k: {:?: b, a:?:?c}", R"({"k":{":?":"b","a:?:?c":null}})"},
      {"k: [a:?, \"\xEE\x84\x80\\ue101\"]", "{\"k\":[\"a:?\",\"\xEE\x84\x80\xEE\x84\x81\"]}"},

      {"k: \"a\n b\"", R"({"k":"a b"})"},
      {"k:\n  - \"a\n   \tb\"", R"({"k":["a b"]})"},
      {"k: 'a\n\n b'", R"({"k":"a\nb"})"},
      {"\"a\n\tb\"", R"("a b")"},
      {"k: [\"a\n\tb\"]", R"({"k":["a b"]})"},
      {"k:\n  - \"a\n\tb\"",
       "!found a continuation line that is not indented enough at line 3 column 1 (while "
       "scanning a quoted scalar at line 2 column 5)"},
      {"k: 'a\r\n\tb'",
       "!found a continuation line that is not indented enough at line 2 column 1 (while scanning a "
       "quoted scalar at line 1 column 4)"},
      {"k:\n- \"a\nb\"",
       "!found a continuation line that is not indented enough at line 3 column 1 (while scanning "
       "a quoted scalar at line 2 column 3)"},
      {"k:\n  j: \"a\n  b\"",
       "!found a continuation line that is not indented enough at line 3 column 3 (while "
       "scanning a quoted scalar at line 2 column 6)"},
      {"k: \"a\n\t \n b\"",
       "!found a continuation line that is not indented enough at line 2 column 1 (while "
       "scanning a quoted scalar at line 1 column 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.text), c.read) << ::testing::PrintToString(c.text);
}

// A strict reader takes one document and the core schema's tags alone; the
// lenient one reads the first document and a tag it does not know as absent.
TEST(Parse, AStrictReaderTakesOneDocumentAndTheCoreTagsAlone) {
  const struct {
    std::string text;
    std::optional<std::string> strict;  // the refusal, or nullopt when read
    std::optional<std::string> lenient;
  } cases[] = {
      {"a: 1\n--- \nb: 2\n", "expected one document, but another starts at line 2 column 1", {}},
      {"a: 1\n---\n", "expected one document, but another starts at line 2 column 1", {}},
      {"a: 1\n...\nb: 2\n", "expected one document, but another starts at line 3 column 1", {}},
      {"a: 1\n...\n", {}, {}},
      {"a: 1\n...\n# only a comment\n", {}, {}},
      {"---\na: 1\n", {}, {}},
      {"a: 1\n...\n[\n", "expected one document, but another starts at line 3 column 1", {}},
      {"v: !foo x\n", "the tag !foo is not one of the core schema's at line 1 column 4", {}},
      {"v: !!binary aGk=\n", "the tag !!binary is not one of the core schema's at line 1 column 4", {}},
      {"v: !<tag:example.com,2000:x> [1]\n",
       "the tag !<tag:example.com,2000:x> is not one of the core schema's at line 1 column 4",
       {}},
  };
  for (const auto& c : cases) {
    const auto strict = parse(c.text, Strictness::one_document);
    const auto lenient = parse(c.text);
    if (c.strict) {
      ASSERT_FALSE(strict) << c.text;
      EXPECT_EQ(strict.error().message(), *c.strict) << c.text;
    } else {
      EXPECT_TRUE(strict) << c.text << ": " << strict.error().message();
    }
    EXPECT_TRUE(lenient) << c.text << ": " << lenient.error().message();
    if (lenient) EXPECT_EQ((*lenient)->pairs.at(0).second->is_scalar(), !(*lenient)->pairs.at(0).second->is_sequence());
  }
}

// A block's indentation, when no indicator gives it, is its first line of
// text's: a leading empty line with more spaces is refused (libyaml would
// take it for the indentation, end the block there and read the text as
// what follows it). An empty line no deeper, an indicator, or no text in the
// block (a line that ends it is no text of it) is read.
TEST(Parse, ABlockIsIndentedAsItsFirstLineOfText) {
  const struct {
    const char* text;
    const char* value;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {"k: |\n   \n  text\n", nullptr,
       "found a leading empty line with more spaces than the first line of text at line 2 column 4 (while scanning a "
       "block scalar at line 1 column 4)"},
      {"k: >-\n\n    \n   \n  # no comment\nb: 1\n", nullptr,
       "found a leading empty line with more spaces than the first line of text at line 3 column 5 (while scanning a "
       "block scalar at line 1 column 4)"},
      {"k: |+\r\n   \r\n  text\r\n", nullptr,
       "found a leading empty line with more spaces than the first line of text at line 2 column 4 (while scanning a "
       "block scalar at line 1 column 4)"},
      {"k:\n  - a\n  - |\n       \n      x\n", nullptr,
       "found a leading empty line with more spaces than the first line of text at line 4 column 8 (while scanning a "
       "block scalar at line 3 column 5)"},
      {"k: [x, \"é\"]\nv: |\n   \n  é\n", nullptr,
       "found a leading empty line with more spaces than the first line of text at line 3 column 4 (while scanning a "
       "block scalar at line 2 column 4)"},
      {"k: |\n  \n  text\n", "\ntext\n", nullptr},
      {"k: |\n \n\n   text\n", "\n\ntext\n", nullptr},
      {"k: |2\n   \n  text\n", " \ntext\n", nullptr},
      {"k: >-2\n   \n  text\n", " \ntext", nullptr},
      {"k: |  # 3\n  \n  text\n", "\ntext\n", nullptr},
      {"k: |\n   \nb: text\n", "", nullptr},
      {"k: |+\n   \n\n", "\n\n", nullptr},
      {"k:\n  - x\n  - |\n      \n     \n  - y\n", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto root = parse(c.text);
    if (c.value == nullptr) {
      ASSERT_FALSE(root) << ::testing::PrintToString(c.text);
      EXPECT_EQ(root.error().message(), c.error) << ::testing::PrintToString(c.text);
      continue;
    }
    ASSERT_TRUE(root) << ::testing::PrintToString(c.text) << ": " << root.error().message();
    const Node& k = *(*root)->pairs.at(0).second;
    EXPECT_EQ(k.is_sequence() ? k.items.at(1)->value : k.value, c.value) << ::testing::PrintToString(c.text);
  }
}

// A front matter's end ends its last line: a block scalar that the end cuts
// in a content line keeps that line's break, but where it strips them. A
// line of blanks no deeper than the block's indentation is no content.
TEST(Parse, AFrontMatterEndsItsLastLine) {
  const struct {
    const char* text;
    const char* as_given;
    const char* front_matter;
  } cases[] = {
      {"k: |\n  a\n   ", "a\n ", "a\n \n"},
      {"k: |+\n  a\n   ", "a\n ", "a\n \n"},
      {"k: >\n  a\n   ", "a\n ", "a\n \n"},
      {"k: >+\n  a\n\n   ", "a\n\n ", "a\n\n \n"},
      {"k: |2+\n  a\n    ", "a\n  ", "a\n  \n"},
      {"k: |-\n  a\n   ", "a\n ", "a\n "},
      {"k: |2-\n  a\n   ", "a\n ", "a\n "},
      {"k: >-2\n  a\n   ", "a\n ", "a\n "},
      {"k: |\n  a\n  ", "a\n", "a\n"},
      {"k: |+\n  a\n  ", "a\n", "a\n"},
      {"k: |+\n  a\n\n ", "a\n\n", "a\n\n"},
      {"k: |\n  a", "a", "a\n"},
      {"k: |\n  a\n", "a\n", "a\n"},
      {"k: |\n    ", "", ""},
      {"- |\n  a\n   ", "a\n ", "a\n \n"},
  };
  for (const auto& c : cases) {
    for (const auto strictness : {Strictness::first_document, Strictness::front_matter}) {
      const auto root = parse(c.text, strictness);
      ASSERT_TRUE(root) << c.text << ": " << root.error().message();
      const Node& node = (*root)->is_sequence() ? *(*root)->items.at(0) : *(*root)->pairs.at(0).second;
      EXPECT_EQ(node.value, strictness == Strictness::front_matter ? c.front_matter : c.as_given)
          << ::testing::PrintToString(c.text);
    }
  }
  // Strict as one_document is.
  const auto second = parse("a: 1\n---\nb: |\n  x", Strictness::front_matter);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "expected one document, but another starts at line 2 column 1");
}

// A key in a flow mapping may be as long as it likes and span lines; the
// 1024-character bound is for implicit keys outside flow mappings (a single
// pair in a flow sequence, a block mapping's keys).
TEST(Parse, FlowMappingKeysHaveNoLengthBound) {
  const std::string long_key(1025, 'k');
  const auto key_of = [](std::string_view text) -> std::string {
    const auto root = parse(text, Strictness::one_document);
    if (!root) return "!" + root.error().message();
    const Node& map = *(*root)->pairs.at(0).second;
    if (!map.is_mapping() || map.pairs.size() != 1) return "?";
    return map.pairs[0].first->value + "=" + (map.pairs[0].second->is_null() ? "~" : map.pairs[0].second->value);
  };
  EXPECT_EQ(key_of("m: {" + long_key + ": v}\n"), long_key + "=v");
  const auto second = parse("m: {a: 1, \"" + long_key + "\": v}\n");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->pairs.at(0).second->pairs.at(1).first->value, long_key);
  EXPECT_EQ(key_of("m: {\"" + long_key + "\": v}\n"), long_key + "=v");
  EXPECT_EQ(key_of("m: {" + std::string(5000, 'k') + ":\n  v}\n"), std::string(5000, 'k') + "=v");
  EXPECT_EQ(key_of("m: {two\n  lines: v}\n"), "two lines=v");
  EXPECT_EQ(key_of("m: {\"quoted\"\n  : v}\n"), "quoted=v");
  EXPECT_EQ(key_of("m: {" + long_key + "}\n"), long_key + "=~");
  const auto nested = parse("m: [{" + long_key + ": v}]\n");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ((*nested)->pairs.at(0).second->items.at(0)->pairs.at(0).first->value, long_key);

  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {"m: [" + long_key + ": v]\n",
       "did not find expected ',' or ']' at line 1 column 1030 (while parsing a flow sequence at line 1 column 4)"},
      {long_key + ": v\n", "mapping values are not allowed in this context at line 1 column 1026"},
      {"m: {a: b c: d}\n",
       "did not find expected ',' or '}' at line 1 column 11 (while parsing a flow mapping at line 1 column 4)"},
  };
  for (const auto& c : refused) {
    const auto root = parse(c.text);
    ASSERT_FALSE(root) << c.text.substr(0, 40);
    EXPECT_EQ(root.error().message(), c.message) << c.text.substr(0, 40);
  }
}

// The reader's grammar beside libyaml's own event parser, on texts built at
// random from YAML's indicators: the same events (kind, text, style, where)
// or the same refusal, wherever the two are meant to read alike.
std::string oracle(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  std::map<std::string, std::uint32_t> anchors;
  std::uint32_t count = 0;
  std::vector<bool> mapping;  // the open collections
  std::vector<std::size_t> children;
  bool rooted = false;
  const auto node = [&](const char* kind, const yaml_mark_t& mark, const yaml_char_t* anchor) {
    out += kind;
    out += "@" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
    if (anchor != nullptr) {
      anchors[reinterpret_cast<const char*>(anchor)] = ++count;
      out += "&" + std::to_string(count);
    }
  };
  while (true) {
    yaml_event_t e;
    if (yaml_parser_parse(&parser, &e) == 0) {
      std::string problem = parser.problem ? parser.problem : "";
      std::string error =
          "!" + problem +
          at(Mark{static_cast<int>(parser.problem_mark.line) + 1, static_cast<int>(parser.problem_mark.column) + 1});
      if (parser.context != nullptr)
        error +=
            std::string(" (") + parser.context +
            at(Mark{static_cast<int>(parser.context_mark.line) + 1, static_cast<int>(parser.context_mark.column) + 1}) +
            ")";
      const bool syntax = parser.error == YAML_PARSER_ERROR || parser.error == YAML_SCANNER_ERROR;
      yaml_parser_delete(&parser);
      return syntax ? error : "skip";
    }
    std::string item;
    bool stop = false;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        const std::string_view tag = e.data.scalar.tag ? reinterpret_cast<const char*>(e.data.scalar.tag) : "";
        const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
        const bool null = plain && (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL");
        if (!tag.empty() && tag != "!" && tag != "tag:yaml.org,2002:str" && !tag.starts_with("!")) stop = true;
        node(null ? "N" : "S", e.start_mark, e.data.scalar.anchor);
        if (!null)
          out +=
              std::string(plain ? "p" : "q") + (tag == "tag:yaml.org,2002:str" ? "s" : "") + "'" + std::string(v) + "'";
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_map = e.type == YAML_MAPPING_START_EVENT;
        const auto* tag = is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        if (tag != nullptr && std::string_view(reinterpret_cast<const char*>(tag)).starts_with("tag:")) stop = true;
        if (!mapping.empty() && mapping.back() && children.back() % 2 == 0) stop = true;  // a key
        node(is_map ? "M" : "L", e.start_mark, is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        mapping.push_back(is_map);
        children.push_back(0);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        out += "E";
        mapping.pop_back();
        children.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        // Aliases of what is open, undefined or a collection are the
        // reader's own refusals.
        if (found == anchors.end()) stop = true;
        out += "*" + (found == anchors.end() ? std::string() : std::to_string(found->second));
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:  // an empty stream: a null
        if (!rooted) node("N", e.start_mark, nullptr), out += " ";
        yaml_event_delete(&e);
        yaml_parser_delete(&parser);
        return out;
      default:
        yaml_event_delete(&e);
        continue;
    }
    const bool node_done = e.type != YAML_SEQUENCE_START_EVENT && e.type != YAML_MAPPING_START_EVENT;
    yaml_event_delete(&e);
    if (stop) {
      yaml_parser_delete(&parser);
      return "skip";
    }
    if (node_done) {
      if (children.empty())
        rooted = true;
      else
        ++children.back();
    }
    out += " ";
  }
}

// The character at the first " at line L column C" of a refusal.
char char_at(std::string_view text, const std::string& refusal) {
  int line = 0, column = 0;
  if (std::sscanf(refusal.c_str() + refusal.find(" at line "), " at line %d column %d", &line, &column) != 2) return 0;
  std::size_t at = 0;
  for (int l = 1; l < line && at != std::string::npos; ++l) at = text.find('\n', at) + 1;
  return at + column - 1 < text.size() ? text[at + column - 1] : '\0';
}

std::string ours(std::string_view text) {
  Reader reader(text, Strictness::first_document, Aliases::refer);
  std::string out;
  while (true) {
    auto e = reader.next();
    if (!e) return "!" + e.error().message();
    const std::string where = "@" + std::to_string(e->mark.line) + ":" + std::to_string(e->mark.column) +
                              (e->anchor != 0 && e->kind != Event::Kind::alias ? "&" + std::to_string(e->anchor) : "");
    switch (e->kind) {
      case Event::Kind::done:
        return out;
      case Event::Kind::null:
        out += "N" + where;
        break;
      case Event::Kind::scalar:
        out += "S" + where + (e->scalar.plain ? "p" : "q") + (e->scalar.tag == Tag::str ? "s" : "") + "'" +
               std::string(e->scalar.value) + "'";
        break;
      case Event::Kind::sequence:
        out += "L" + where;
        break;
      case Event::Kind::mapping:
        out += "M" + where;
        break;
      case Event::Kind::end:
        out += "E";
        break;
      case Event::Kind::alias:
        out += "*" + std::to_string(e->anchor);
        break;
    }
    out += " ";
  }
}

TEST(Reader, ReadsAsLibyamlsEventParserOnRandomTexts) {
  static const std::vector<std::string> pieces = {
      "a",           "b c",         "~",     "- ",    ": ",    "? ",          "[",
      "]",           "{",           "}",     ", ",    ",",     ":",           "\n",
      "\n  ",        "\n    ",      "  ",    "&x ",   "*x",    "&y ",         "*y",
      "!!str ",      "! ",          "!t ",   "!e!u ", "\"q\"", "'s'",         "|\n  l\n",
      ">-\n  f\n",   " #c\n",       "---\n", "...\n", "--- ",  "%YAML 1.2\n", "%TAG !e! tag:e,2000:\n",
      "%YAML 1.1\n", "%YAML 2.0\n", "-",     "\t",    "\"",    "1",           "null",
      "'",           "@",           "`",     "\r\n",
  };
  std::mt19937 random(20261224);
  std::size_t compared = 0, refused = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    // Where the two readers are meant to part: "?x", ":x" where a node may
    // begin, ":?", a "-" that a flow indicator follows, a "#" straight after
    // a quote or a bracket, and an anchor's or alias's name that holds more
    // than libyaml's letters.
    bool parts = false;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const bool blank_after = std::strchr(" \n\t\r", text[i + 1]) != nullptr;
      if (text[i] == '?' && !blank_after) parts = true;
      if (text[i] == ':' && text[i + 1] == '?') parts = true;
      if (text[i] == '&' || text[i] == '*') {
        std::size_t end = i + 1;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '-' || text[end] == '_'))
          ++end;
        if (end < text.size() && std::strchr(" \t\r\n,[]{}", text[end]) == nullptr) parts = true;
      }
      if (text[i] == ':' && !blank_after && std::strchr(",[]{}", text[i + 1]) == nullptr &&
          (i == 0 || std::strchr(" \t\r\n[{,?:", text[i - 1]) != nullptr))
        parts = true;
      if (text[i] == '-' && std::strchr(",[]{}", text[i + 1]) != nullptr) parts = true;
      if (text[i + 1] == '#' && (text[i] == '"' || text[i] == '\'' || text[i] == ']' || text[i] == '}')) parts = true;
    }
    if (parts) continue;
    const std::string expected = oracle(text);
    if (expected == "skip") continue;
    const std::string got = ours(text);
    // Refusals of the reader's own (tags, aliases, keys, the indentation of
    // tabs and of quoted lines) are not libyaml's.
    if (got != expected && got.starts_with("!") &&
        (got.find("tag") != std::string::npos || got.find("alias") != std::string::npos ||
         got.find("anchor") != std::string::npos || got.find("mapping key") != std::string::npos ||
         got.starts_with("!found a tab character that violates indentation") ||
         got.starts_with("!found a continuation line that is not indented enough")))
      continue;
    // Tabs libyaml's scanner refuses and YAML 1.2 reads, mended before the
    // scan: read on.
    if (got != expected && (expected.starts_with("!found a tab character") ||
                            (expected.starts_with("!found character that cannot start any token at line ") &&
                             char_at(text, expected) == '\t')))
      continue;
    // A flow-mapping key libyaml's scanner left without its indicator (too
    // long, or over lines), then ":": read on, as YAML 1.2 reads it.
    if (got != expected && expected.starts_with("!did not find expected ',' or '}' at line ")) {
      int line = 0, column = 0;
      std::sscanf(expected.c_str(), "!did not find expected ',' or '}' at line %d column %d", &line, &column);
      std::size_t at = 0;
      for (int l = 1; l < line && at != std::string::npos; ++l) at = text.find('\n', at) + 1;
      if (at + column - 1 < text.size() && text[at + column - 1] == ':') continue;
    }
    // What libyaml's scanner refuses and YAML 1.2 reads, mended before the
    // scan: read on.
    if (got != expected && (expected.starts_with("!found unexpected ':'") ||
                            (expected.starts_with("!did not find expected whitespace or line break") &&
                             expected.find("while scanning a tag") != std::string::npos)))
      continue;
    ++compared;
    refused += expected.starts_with("!") ? 1 : 0;
    ASSERT_EQ(got, expected) << "text: " << ::testing::PrintToString(text);
  }
  // Enough of both kinds to mean something.
  EXPECT_GT(compared, 5000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace vorn::platform::yaml
