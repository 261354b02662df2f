/*
 * Checks strict parsing, projection, writing and typed field reading through the functions the
 * JSON headers declare. Most tests are tables: a row holds an input and the exact output or error
 * text, so a change of wording, column or member order shows up as a failed comparison. The parse
 * tests usually run a text through both the sorted and the insertion-ordered form, and the error
 * tables run it under several projections as well. Parsed values are compared through dump, which
 * makes the parse tests depend on the writer, while the reader tests share one document that a
 * fixture parses afresh for each test.
 */
#include "platform/json/json.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorn::platform::json {
namespace {

// The big and neg row holds the two ends of the integer range, 2^64-1 and -2^63, so non-negative
// and negative integers need different storage. The nested and sibling rows make sure the
// duplicate check compares names within one object only, not across depths or array elements.
TEST(Parse, AcceptsValidDocuments) {
  const char* texts[] = {
      "{}",
      "[]",
      "null",
      "true",
      "0",
      "-1.5e3",
      "\"x\"",
      " \n\t{\"a\": [1, 2, {\"b\": null}]}\r\n ",
      "{\"a\":{\"a\":{\"a\":1}}}",        // the same key at different depths
      "[{\"k\":1},{\"k\":2}]",            // the same key in sibling objects
      "{\"\\u00e9\":1,\"\xC3\xA9x\":2}",  // escapes decode before comparing
      "{\"big\":18446744073709551615,\"neg\":-9223372036854775808}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto o = parse_ordered(text);
    ASSERT_TRUE(o.has_value()) << o.error().message();
  }
  // One text, two orders: b comes before a in the input, so the sorted form must swap them on
  // output and the ordered form must not.
  auto v = parse(R"({"b":1,"a":[true,"s"]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"a":[true,"s"],"b":1})");
  auto o = parse_ordered(R"({"b":1,"a":[true,"s"]})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(dump(*o), R"({"b":1,"a":[true,"s"]})");
}

// One refused text with the error it must give. Rows that leave out kind and member claim a plain
// syntax error with no member name, because those defaults are compared like the other fields.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
  JsonErrorKind kind = JsonErrorKind::syntax;
  std::string member = {};  // the repeated name of a duplicate
};

// A text is refused the same way whatever part of it is built: nothing
// below the top, one member, or everything.
std::vector<const Projection*> error_projections() {
  // The set covers three ways of building: a null pointer builds the whole value, an empty
  // projection builds an empty top object, and the third builds a whole and only y below outer.
  // They are static because callers receive pointers to them and use those after the function has
  // returned.
  static const Projection nothing;
  static const Projection some = Projection().keep({"a"}).keep({"outer", "y"});
  return {nullptr, &nothing, &some};
}

// Runs each case six times, two parse functions by three projections, and wants the identical
// error from each. The ASSERT lines return from this helper alone, so the first text that is
// wrongly accepted ends the table, while the test that called it goes on.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int ordered = 0; ordered < 2; ++ordered) {
      for (const Projection* projection : error_projections()) {
        SCOPED_TRACE(projection == nullptr ? "built whole" : "projected");
        ParseOptions options;
        options.projection = projection;
        JsonError e;
        if (ordered) {
          auto r = parse_ordered(c.text, options);
          ASSERT_FALSE(r.has_value());
          e = r.error();
        } else {
          auto r = parse(c.text, options);
          ASSERT_FALSE(r.has_value());
          e = r.error();
        }
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.column, c.column);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.member, c.member);
      }
    }
  }
}

TEST(Parse, RefusesDuplicateKeysAtAnyDepth) {
  constexpr auto kDup = JsonErrorKind::duplicate_member;
  expect_errors({
      {"top level", R"({"a":1,"a":2})", R"(duplicate key "a" at line 1, column 8)", 1, 8, kDup, "a"},
      {"nested", "{\n  \"outer\": {\n    \"x\": 1,\n    \"x\": 2\n  }\n}", R"(duplicate key "x" at line 4, column 5)",
       4, 5, kDup, "x"},
      {"inside array", R"([1, {"k": 1, "z": 0, "k": 2}])", R"(duplicate key "k" at line 1, column 22)", 1, 22, kDup,
       "k"},
      {"escaped spelling of the same key", R"({"a":1,"\u0061":2})", R"(duplicate key "a" at line 1, column 8)", 1, 8,
       kDup, "a"},
      {"key holding escaped quotes", R"({"q\"\\":1, "q\"\\":2})", R"(duplicate key "q\"\\" at line 1, column 13)", 1,
       13, kDup, "q\"\\"},
      {"non-ASCII before the key counts in characters", "{\"\xC3\xA9\xC3\xA9\":1,\"\xC3\xA9\xC3\xA9\":2}",
       "duplicate key \"\xC3\xA9\xC3\xA9\" at line 1, column 9", 1, 9, kDup, "\xC3\xA9\xC3\xA9"},
      {"control character in key is quoted", "{\"a\\n\":1,\"a\\n\":2}", R"(duplicate key "a\n" at line 1, column 10)",
       1, 10, kDup, "a\n"},
      {"empty key", R"({"":1,"":2})", R"(duplicate key "" at line 1, column 7)", 1, 7, kDup, ""},
  });
}

// Columns follow the place where reading stopped. End of input counts one past the last character,
// so the six characters of {"a":1 give column 7, and [tru] gives column 5, where an e was needed.
// A number that overflows is instead reported at its first digit. The rows "01" and "0 1" share
// one message but differ in kind: without the blank it is a single bad number (syntax), with it a
// second value follows a complete one (trailing_data).
TEST(Parse, SyntaxErrorsCarryLineAndColumn) {
  constexpr auto kTrailing = JsonErrorKind::trailing_data;
  expect_errors({
      {"empty", "", "syntax error: unexpected end of input (expected a value) at line 1, column 1", 1, 1},
      {"only space", "  \n ", "syntax error: unexpected end of input (expected a value) at line 2, column 2", 2, 2},
      {"trailing garbage", "{} x", "syntax error: invalid literal (expected end of input) at line 1, column 4", 1, 4,
       kTrailing},
      {"second value", "{}\n{}", "syntax error: unexpected '{' (expected end of input) at line 2, column 1", 2, 1,
       kTrailing},
      {"scalar then letters", "5x", "syntax error: invalid literal (expected end of input) at line 1, column 2", 1, 2,
       kTrailing},
      {"unterminated string after the value", "[1] \"abc",
       "syntax error: invalid string: missing closing quote (expected end of input) at line 1, column 9", 1, 9,
       kTrailing},
      {"top-level leading zero is one bad number", "01",
       "syntax error: unexpected number literal (expected end of input) at line 1, column 2", 1, 2},
      {"number, blank, number", "0 1",
       "syntax error: unexpected number literal (expected end of input) at line 1, column 3", 1, 3, kTrailing},
      {"unclosed object", "{\"a\":1",
       "syntax error in object: unexpected end of input (expected '}') at line 1, column 7", 1, 7},
      {"missing value", "[1,\n  ,2]", "syntax error: unexpected ',' (expected a value) at line 2, column 3", 2, 3},
      {"trailing comma in object", "{\"a\":1,}",
       "syntax error in object key: unexpected '}' (expected a string) at line 1, column 8", 1, 8},
      {"bad literal", "[tru]", "syntax error: invalid literal at line 1, column 5", 1, 5},
      {"raw newline in string", "[\"a\nb\"]",
       "syntax error: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n "
       "at line 1, column 4",
       1, 4},
      {"invalid UTF-8 in string", "[\"\xFF\"]",
       "syntax error: invalid string: ill-formed UTF-8 byte at line 1, column 3", 1, 3},
      {"lone surrogate escape", R"(["\ud800"])",
       "syntax error: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF "
       "at line 1, column 9",
       1, 9},
      {"number overflow", "[1e400]", "number overflow parsing '1e400' at line 1, column 2", 1, 2},
      {"leading zero", "[01]", "syntax error in array: unexpected number literal (expected ']') at line 1, column 3", 1,
       3},
  });
}

// Ordered objects used to look every new member up in a list; a message
// with many members must parse in time proportional to its size.
TEST(Parse, OrderedObjectsWithManyMembers) {
  // Names run downwards from m100000 to m1 while the values run up from 0, so m1 holds 99999.
  // Sorted order would put m1 first, which is why finding m100000 at the front proves that
  // insertion order was kept.
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i)
    text += (i ? ",\"m" : "\"m") + std::to_string(kMembers - i) + "\":" + std::to_string(i);
  const auto start = std::chrono::steady_clock::now();
  // The closing brace is added here and not stored in text, so that the second half of the test
  // can append one more member to the same unfinished object.
  auto o = parse_ordered(text + "}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(o.has_value()) << o.error().message();
  ASSERT_EQ(o->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(o->begin().key(), "m100000");  // declared order kept
  EXPECT_EQ(o->at("m1"), kMembers - 1);
  // Linear work is well under a second even in the sanitizer build; the
  // quadratic form took minutes.
  EXPECT_LT(took, std::chrono::seconds(10));

  // m7 was inserted near the end of the long list and is repeated as the very last member, so the
  // duplicate check has to keep working at full size and not just for small objects.
  auto dup = parse_ordered(text + ",\"m7\":0}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, JsonErrorKind::duplicate_member);
  EXPECT_EQ(dup.error().member, "m7");
}

// The limit is inclusive: 512 open brackets pass, and the 513th is refused at its own column,
// before the rest of the text matters. ParseOptions{2} fills the first field of the aggregate, so
// these two lines rely on max_depth staying first in that struct.
TEST(Parse, DepthLimit) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "nesting deeper than 512 levels at line 1, column 513");
  EXPECT_EQ(r.error().kind, JsonErrorKind::too_deep);
  std::string ok(512, '[');
  ok += std::string(512, ']');
  EXPECT_TRUE(parse(ok).has_value());
  EXPECT_FALSE(parse("[[[]]]", ParseOptions{2}).has_value());
  EXPECT_TRUE(parse_ordered("[[[]]]", ParseOptions{3}).has_value());
}

// Paths are collected in the order the repeats occur in the text, not by depth or name: the repeat
// of a is found only after everything inside p. An array contributes its index, as in
// /p/args/l/1/k, and JSON Pointer escaping turns ~ into ~0 and / into ~1, so s/~ becomes s~1~0.
TEST(Parse, DuplicatesCollectedWhenAsked) {
  const std::string text =
      R"({"a":1,"p":{"args":{"x":1,"x":2,"l":[{"k":0},{"k":1,"k":2}]}},"a":3,"s/~":{"q":0,"q":1}})";
  std::vector<std::string> found;
  ParseOptions options;
  options.duplicate_keys = &found;
  auto sorted = parse(text, options);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  EXPECT_EQ(found, (std::vector<std::string>{"/p/args/x", "/p/args/l/1/k", "/a", "/s~1~0/q"}));
  EXPECT_EQ(dump(*sorted), R"({"a":3,"p":{"args":{"l":[{"k":0},{"k":2}],"x":2}},"s/~":{"q":1}})");

  // The parser appends to the caller's vector and does not empty it, so it must be cleared before
  // it is used again.
  found.clear();
  auto ordered = parse_ordered(R"({"b":1,"c":2,"b":3})", options);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(found, std::vector<std::string>{"/b"});
  // In the ordered form a repeated member takes the place of the later occurrence as well as its
  // value: b leaves the front and ends up behind c.
  EXPECT_EQ(dump(*ordered), R"({"c":2,"b":3})");

  EXPECT_FALSE(parse(text).has_value());  // refused by default

  // Past the few members compared one by one, and nested.
  found.clear();
  // Builds m0 to m19, then repeats m3 and adds in. The first m3 must vanish, which leaves 19 of
  // the 20 members, then m3 and in, 21 altogether. So m19 sits at index 18 and the new m3 at 19.
  // The repeat inside in shows that a nested object is tracked separately while the large one is
  // still open.
  std::string many = R"({"o":{)";
  for (int i = 0; i < 20; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("m3":"again","in":{"k":1,"k":2}},"z":0})";
  auto large = parse_ordered(many, options);
  ASSERT_TRUE(large.has_value()) << large.error().message();
  EXPECT_EQ(found, (std::vector<std::string>{"/o/m3", "/o/in/k"}));
  const auto& o = large->at("o");
  ASSERT_EQ(o.size(), 21U);
  EXPECT_EQ(std::next(o.begin(), 18).key(), "m19");
  EXPECT_EQ(std::next(o.begin(), 19).key(), "m3");
  EXPECT_EQ(o.at("m3"), "again");
  EXPECT_EQ(dump(o.at("in")), R"({"k":2})");
}

// A parse that fails part-way leaves nothing behind for the next one.
TEST(Parse, OrderedParsesOneAfterAnother) {
  // Three ways for a parse to end: input that stops deep inside nested containers, a duplicate
  // found in an inner object, and a text that completes. After each of them the next parse must
  // give the full value, with no member names or open containers carried over. The result of the
  // first call is dropped on purpose, as only its after-effects matter.
  const char* cases[] = {R"({"a":{"b":[{"c":1,"d":)", R"({"a":{"b":1,"b":2}})", R"({"a":{"x":1}})"};
  for (const char* failing : cases) {
    (void)parse_ordered(failing);
    auto next = parse_ordered(R"({"a":{"b":[{"c":1,"d":2}],"e":{}},"f":[{"g":null}]})");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(dump(*next), R"({"a":{"b":[{"c":1,"d":2}],"e":{}},"f":[{"g":null}]})");
  }
}

// A skipped member leaves no trace, not even a null, and a named member that the text lacks is not
// invented: the second pod has no spec and gets none. The sorted and ordered results differ only
// in member order, which shows that the order within a projection has no effect on the output.
TEST(Parse, ProjectionBuildsOnlyTheNamedMembers) {
  // items and containers are arrays in the text, yet the paths name no index. The entry for items
  // applies to each element, and through nested arrays too, so [[{...}]] is filtered at the inner
  // object.
  const Projection pods = Projection()
                              .keep({"items", "metadata", "name"})
                              .keep({"items", "metadata", "labels"})
                              .keep({"items", "spec", "containers", "image"});
  struct Case {
    const char* name;
    const Projection* projection;
    std::string text;
    std::string sorted;   // dump of parse
    std::string ordered;  // dump of parse_ordered
  };
  const Projection nothing;
  // An empty path marks the root itself as whole, which is the opposite of the default projection
  // above: that one names nothing and turns a top object into {}.
  const Projection whole_root = Projection().keep({});
  const Case cases[] = {
      {"members below an array's elements", &pods,
       R"({"kind":"PodList","items":[{"metadata":{"name":"a","uid":"1","labels":{"z":"1","k":"v"}},)"
       R"("spec":{"containers":[{"name":"c","image":"i1"},{"image":"i2","args":["x"]}],"volumes":[]},"status":{}},)"
       R"({"metadata":{"name":"b"}}]})",
       R"({"items":[{"metadata":{"labels":{"k":"v","z":"1"},"name":"a"},"spec":{"containers":[{"image":"i1"},{"image":"i2"}]}},)"
       R"({"metadata":{"name":"b"}}]})",
       R"({"items":[{"metadata":{"name":"a","labels":{"z":"1","k":"v"}},"spec":{"containers":[{"image":"i1"},{"image":"i2"}]}},)"
       R"({"metadata":{"name":"b"}}]})"},
      {"a value that is no object where members are named is kept as it is", &pods,
       R"({"items":[{"metadata":"m","spec":[{"containers":{"image":"x","y":1}}]},7,null]})",
       R"({"items":[{"metadata":"m","spec":[{"containers":{"image":"x"}}]},7,null]})",
       R"({"items":[{"metadata":"m","spec":[{"containers":{"image":"x"}}]},7,null]})"},
      {"arrays of arrays stand for their elements", &pods, R"({"items":[[{"metadata":{"uid":"u","name":"n"}}]]})",
       R"({"items":[[{"metadata":{"name":"n"}}]]})", R"({"items":[[{"metadata":{"name":"n"}}]]})"},
      {"nothing named: the top value, empty", &nothing, R"({"a":{"b":1},"c":[1]})", "{}", "{}"},
      {"a top array's elements go by the top's entries", &nothing, R"([{"a":1},2,[3]])", "[{},2,[3]]", "[{},2,[3]]"},
      {"a top scalar", &nothing, R"("s")", R"("s")", R"("s")"},
      {"the whole document", &whole_root, R"({"b":{"y":1,"x":[2]},"a":0})", R"({"a":0,"b":{"x":[2],"y":1}})",
       R"({"b":{"y":1,"x":[2]},"a":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOptions options;
    options.projection = c.projection;
    auto sorted = parse(c.text, options);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    EXPECT_EQ(dump(*sorted), c.sorted);
    auto ordered = parse_ordered(c.text, options);
    ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
    EXPECT_EQ(dump(*ordered), c.ordered);
  }
}

TEST(Parse, ProjectionKeepsWhatIsNamedWhole) {
  // A member named whole stays whole, whichever order the paths come in.
  const Projection first = Projection().keep({"a"}).keep({"a", "b"});
  // Here the narrow path comes first and the wide one must widen it. In first the order is
  // reversed and the later, narrower path must not shrink what is already whole. Both have to keep
  // c, which neither path names.
  const Projection last = Projection().keep({"a", "b"}).keep({"a"});
  // Two projections given for the same member are united, not replaced: x keeps p from the first
  // call and q from the second, and only r is dropped.
  const Projection merged = Projection().keep({"x"}, Projection().keep({"p"})).keep({"x"}, Projection().keep({"q"}));
  ParseOptions options;
  for (const Projection* p : {&first, &last}) {
    options.projection = p;
    auto v = parse(R"({"a":{"b":1,"c":2},"d":3})", options);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(dump(*v), R"({"a":{"b":1,"c":2}})");
  }
  options.projection = &merged;
  auto v = parse(R"({"x":{"p":1,"q":2,"r":3}})", options);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"x":{"p":1,"q":2}})");
}

// The text is the one used for collecting duplicates above, and the same four paths must come out
// although three of them lie in parts that are never built. Only x below p.args reaches the
// result, with its later value 2.
TEST(Parse, ProjectionFindsDuplicatesAndDepthInSkippedParts) {
  const Projection keep_p = Projection().keep({"p", "args", "x"});
  const std::string text =
      R"({"a":1,"p":{"args":{"x":1,"x":2,"l":[{"k":0},{"k":1,"k":2}]}},"a":3,"s/~":{"q":0,"q":1}})";
  std::vector<std::string> found;
  ParseOptions options;
  options.projection = &keep_p;
  options.duplicate_keys = &found;
  auto sorted = parse(text, options);
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  EXPECT_EQ(found, (std::vector<std::string>{"/p/args/x", "/p/args/l/1/k", "/a", "/s~1~0/q"}));
  EXPECT_EQ(dump(*sorted), R"({"p":{"args":{"x":2}}})");

  // Going back to refusing duplicates takes only a null collector; the projection stays set. It
  // names p alone, so both members of the next text are skipped, and the repeat is still found at
  // column 34.
  options.duplicate_keys = nullptr;
  auto refused = parse(R"({"keep":1,"skip":[{"k":1},{"k":2,"k":3}]})", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(duplicate key "k" at line 1, column 34)");

  // The object is level 1 and the first bracket level 2, so the 512th bracket opens level 513.
  // Eight characters stand before the brackets, which puts it at column 520.
  std::string deep = "{\"skip\":" + std::string(600, '[') + std::string(600, ']') + "}";
  auto too_deep = parse(deep, options);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, JsonErrorKind::too_deep);
  EXPECT_EQ(too_deep.error().message(), "nesting deeper than 512 levels at line 1, column 520");
}

// A parse that gives its text back never reads that part again: the test
// overwrites what it is given with line breaks and invalid bytes, and every
// answer (value, or error with its line and column) stays as from the
// untouched text.
TEST(Parse, GivesBackWhatItHasReadAndCountsPositionsOn) {
  // One text with many lines, one on a single line (the column is then
  // counted across what went back).
  std::string lines = "[";
  std::string one_line = "[";
  // Holds two-byte and three-byte characters so that byte offsets and columns drift apart with
  // each copy. It ends in a comma, which lets any tail follow as the next array element.
  const std::string item = "{\"k\":\"\xC3\xA9t\xC3\xA9 \xE2\x98\x83\",\"n\":[1,2.5,null,true],\"s\":\"\\u00e9\\\"\"},";
  while (lines.size() < 40000) lines += item + "\n  ";
  while (one_line.size() < 40000) one_line += item;
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {
      {"a value", "{\"last\":0}]"},
      {"a duplicate key", "{\"a\":1,\"\\u00e9\xC3\xA9\":2,\"a\":2}]"},
      {"a bad literal", "{\"a\":tru}]"},
      {"invalid UTF-8", "\"\xE2\x98\xFF\"]"},
      {"a number too large", "1e400]"},
      {"more after the value", "0]\n x"},
      {"the end of input inside it", "{\"a\":1"},
      {"nesting too deep", std::string(600, '[')},
  };
  const Projection some = Projection().keep({"a"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string* prefix : {&lines, &one_line}) {
      // The cast gives both entries of the braced list one type; a bare nullptr beside &some would
      // leave the element type of the loop's list undeducible.
      for (const Projection* projection : {static_cast<const Projection*>(nullptr), &some}) {
        const std::string text = *prefix + c.tail;
        ParseOptions plain;
        plain.projection = projection;
        // The reference answer comes from an untouched text with the same projection, so the only
        // difference between the two parses is the giving back.
        const auto want = parse(text, plain);

        std::string mutable_text = text;
        std::vector<std::size_t> given;
        ParseOptions giving = plain;
        // With the default step of 1 MiB a text of about 40,000 bytes would never reach a single
        // call. At 4096 there is room for nine, and the test asks for at least five.
        giving.give_back_step = 4096;
        // below is an offset from the start of the text, not a length since the last call, so each
        // call overwrites everything from 0 again. The line breaks would spoil a line count made
        // late, and the invalid bytes would spoil a column count or a second read. The string is
        // changed in place and never resized, as the parser still holds a view of it.
        giving.give_back = [&](std::size_t below) {
          given.push_back(below);
          for (std::size_t i = 0; i < below; ++i) mutable_text[i] = i % 2 ? '\n' : '\xFF';
        };
        const auto got = parse(mutable_text, giving);
        ASSERT_GE(given.size(), 5u) << "the text went back as the parse went on";
        // Offsets may not go backwards, because a caller that has released memory up to one offset
        // cannot take it back. Being sorted also makes the last one the largest, which the next
        // check uses to show that nothing of the tail was given away.
        EXPECT_TRUE(std::is_sorted(given.begin(), given.end()));
        EXPECT_LT(given.back(), text.size() - c.tail.size());
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
          EXPECT_EQ(dump(*got), dump(*want));
          continue;
        }
        EXPECT_EQ(got.error().message(), want.error().message());
        EXPECT_EQ(got.error().line, want.error().line);
        EXPECT_EQ(got.error().column, want.error().column);
        EXPECT_EQ(got.error().kind, want.error().kind);
        EXPECT_EQ(got.error().member, want.error().member);
      }
    }
  }
}

// Only what follows the first value is ignored. That value must still be complete, so empty input
// and an object cut off after its colon are refused. The last line repeats the first text without
// the option, to show that two values in a row are normally an error.
TEST(Parse, FirstValueOnlyIgnoresWhatFollows) {
  ParseOptions options;
  options.first_value_only = true;
  struct Case {
    std::string text;
    std::string value;  // empty: refused
  };
  const Case cases[] = {
      {R"({"op":"find"} {"op":"create"})", R"({"op":"find"})"},
      {"  [1,2]garbage", "[1,2]"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {"", ""},
      {"{\"a\":", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, options);
    if (c.value.empty()) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
      EXPECT_EQ(dump(*v), c.value);
    }
  }
  EXPECT_FALSE(parse(R"({"op":"find"} {"op":"create"})").has_value());
}

// Expected texts are what node prints for JSON.stringify of the same double.
TEST(Write, NumbersAsJsonStringifyWritesThem) {
  const std::pair<double, const char*> cases[] = {
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {0.000001, "0.000001"},
      {2.5e-6, "0.0000025"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {4.35, "4.35"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {1.0, "1"},
      {100.0, "100"},
      {9007199254740994.0, "9007199254740994"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(number_text(v), want) << want;
    // Runs the same number through the document writer, so that number_text and dump cannot drift
    // apart. The value is built in code because no JSON text can produce NaN or an infinity.
    EXPECT_EQ(dump(Json::array({v})), std::string("[") + want + "]") << want;
  }
}

// Apart from numbers, dump keeps nlohmann's own layout.
// Strings: what JSON requires escaped, and in the markup-safe form also
// what would end a script or start a tag when the line is embedded, and the
// two line separators JavaScript once refused in string literals.
TEST(Write, StringsPlainAndMarkupSafe) {
  struct Case {
    std::string in;
    const char* plain;
    const char* markup;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")", R"("a\"b\\c\n\t\u0001")"},
      {"<b>&amp;</b>", R"("<b>&amp;</b>")", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"x\u2028y\u2029z", "\"x\u2028y\u2029z\"", R"("x\u2028y\u2029z")"},
      {"\u2027\u202a\u20ac é", "\"\u2027\u202a\u20ac é\"", "\"\u2027\u202a\u20ac é\""},
      {std::string("end \xe2\x80"), "\"end \xe2\x80\"", "\"end \xe2\x80\""},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    std::string plain;
    append_string(plain, c.in);
    EXPECT_EQ(plain, c.plain);
    std::string markup;
    append_string(markup, c.in, StringEscape::MarkupSafe);
    EXPECT_EQ(markup, c.markup);
  }
}

// The library's own dump is the reference, for compact output, line breaks without indentation (0)
// and two widths. The document holds integers but no floating point numbers, since those are
// written differently on purpose, and it includes an empty object and an empty array, which have a
// layout of their own.
TEST(Dump, LayoutMatchesTheLibrarysForEveryIndent) {
  const auto doc = parse_ordered(R"({"z":{},"a":[],"s":"q\"\\\n\u0001\u007f/\u00e9","n":[null,true,false,-7,)"
                                 R"(18446744073709551615,{"k":[[1],{"x":"y"}]}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  for (int indent : {-1, 0, 2, 4}) {
    EXPECT_EQ(dump(*doc, indent), doc->dump(indent)) << indent;
    // Converting to the sorted type reorders the members (z, a, s, n become a, n, s, z), so the
    // layout is compared for both object types from one text.
    const Json sorted = *doc;
    EXPECT_EQ(dump(sorted, indent), sorted.dump(indent)) << indent;
  }
}

// The value has to be assembled in code, as parse refuses invalid UTF-8. The library's dump throws
// on such a string by default; here the stray byte becomes EF BF BD, the UTF-8 form of U+FFFD.
TEST(Dump, NeverThrowsOnInvalidUtf8) {
  Json v = Json::object();
  v["s"] = std::string("a\xFF");
  EXPECT_EQ(dump(v), "{\"s\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump(Json::array({1}), 2), "[\n  1\n]");
}

// The values are picked for the edges the readers must tell apart: big fits only an unsigned
// 64-bit integer, whole is 3.0 and so not an integer, nothing is present but null, and port at
// 70000 is an integer too large for 16 bits. Changing one of them can alter the expected messages
// in several tests.
class Readers : public ::testing::Test {
 protected:
  Json doc = *parse(R"({
    "name": "ada", "flag": true, "count": 42, "neg": -7, "big": 18446744073709551615,
    "ratio": 0.5, "whole": 3.0, "list": [1, "two"], "obj": {"inner": "x"}, "nothing": null,
    "agent": {"name": 5, "port": 70000}
  })");
};

// get_number accepts the integer 42 as well as 0.5, while the integer readers accept no floating
// point value. The last line reads in two steps: get_object yields a pointer to the inner object,
// and the caller passes its name on as the path.
TEST_F(Readers, ReadsEveryType) {
  EXPECT_EQ(get_string(doc, "name").value(), "ada");
  EXPECT_EQ(get_bool(doc, "flag").value(), true);
  EXPECT_EQ(get_int64(doc, "count").value(), 42);
  EXPECT_EQ(get_int64(doc, "neg").value(), -7);
  EXPECT_EQ(get_uint64(doc, "big").value(), 18446744073709551615u);
  EXPECT_EQ(get_number(doc, "ratio").value(), 0.5);
  EXPECT_EQ(get_number(doc, "count").value(), 42.0);
  EXPECT_EQ(get_array(doc, "list").value()->size(), 2u);
  EXPECT_EQ(get_object(doc, "obj").value()->at("inner"), "x");
  EXPECT_EQ(get_int<std::uint16_t>(doc, "count").value(), 42);
  EXPECT_EQ(get_int<std::int8_t>(doc, "neg").value(), -7);
  EXPECT_EQ(get_string(*get_object(doc, "obj").value(), "inner", "obj").value(), "x");
}

// A required reader treats null as a value of the wrong type, not as a missing field. A range
// message quotes the limits of the type asked for, so big read as int8 names -128 and 127. Readers
// do not know where an object came from: agent.name appears only because the caller passes
// "agent", and with an empty path for the value itself the text falls back to "expected ...".
TEST_F(Readers, ErrorsNameTheField) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {get_string(doc, "missing").error().message(), "missing field `missing`"},
      {get_string(doc, "count").error().message(), "field `count` must be a string"},
      {get_string(doc, "nothing").error().message(), "field `nothing` must be a string"},
      {get_bool(doc, "name").error().message(), "field `name` must be a boolean"},
      {get_int64(doc, "ratio").error().message(), "field `ratio` must be an integer"},
      {get_int64(doc, "whole").error().message(), "field `whole` must be an integer"},
      {get_int64(doc, "big").error().message(),
       "field `big` is out of range (must be between -9223372036854775808 and 9223372036854775807)"},
      {get_uint64(doc, "neg").error().message(),
       "field `neg` is out of range (must be between 0 and 18446744073709551615)"},
      {get_number(doc, "name").error().message(), "field `name` must be a number"},
      {get_array(doc, "obj").error().message(), "field `obj` must be an array"},
      {get_object(doc, "list").error().message(), "field `list` must be an object"},
      {get_int<std::int8_t>(doc, "count").value() == 42 ? std::string("ok") : "", "ok"},
      {get_int<std::int8_t>(doc, "big").error().message(),
       "field `big` is out of range (must be between -128 and 127)"},
      {get_int<std::uint8_t>(doc, "neg").error().message(), "field `neg` is out of range (must be between 0 and 255)"},
      {get_int<std::uint16_t>(doc, "missing").error().message(), "missing field `missing`"},
      // Nested paths.
      {get_string(*get_object(doc, "agent").value(), "name", "agent").error().message(),
       "field `agent.name` must be a string"},
      {get_string(*get_object(doc, "agent").value(), "id", "agent").error().message(), "missing field `agent.id`"},
      {get_int<std::uint16_t>(*get_object(doc, "agent").value(), "port", "agent").error().message(),
       "field `agent.port` is out of range (must be between 0 and 65535)"},
      // The container itself is not an object.
      {get_string(doc.at("list"), "x", "list").error().message(), "field `list` must be an object"},
      {get_string(Json::array(), "x").error().message(), "expected a JSON object"},
      // Value readers with array paths.
      {as_string(doc.at("list").at(0), index_path("list", 0)).error().message(), "field `list[0]` must be a string"},
      {as_int64(doc.at("list").at(1), "").error().message(), "expected an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A container that is not an object counts as wrong_type even though the field cannot be found in
// it, so callers that react to missing_field do not mistake a malformed parent for an absent
// member.
TEST_F(Readers, ErrorKinds) {
  struct Case {
    JsonErrorKind got;
    JsonErrorKind want;
  } cases[] = {
      {get_string(doc, "missing").error().kind, JsonErrorKind::missing_field},
      {get_int<std::uint16_t>(doc, "missing").error().kind, JsonErrorKind::missing_field},
      {get_string(doc, "count").error().kind, JsonErrorKind::wrong_type},
      {get_string(Json::array(), "x").error().kind, JsonErrorKind::wrong_type},
      {as_int64(doc.at("ratio"), "").error().kind, JsonErrorKind::wrong_type},
      {get_int64(doc, "big").error().kind, JsonErrorKind::out_of_range},
      {get_int<std::uint8_t>(doc, "neg").error().kind, JsonErrorKind::out_of_range},
  };
  // These rows have no name, so a failure prints the index instead.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

// Absence and null both give an empty result, but a value of the wrong type or out of range is
// still an error and is not turned into "absent". For arrays and objects the empty result is a
// successful Result holding nullptr, so a caller has to test the Result first and then the
// pointer. In the last line the parent is checked before the field, and the error names cfg, not
// cfg.x.
TEST_F(Readers, OptionalReaders) {
  EXPECT_EQ(get_optional_string(doc, "missing").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(doc, "nothing").value(), std::nullopt);
  EXPECT_EQ(get_optional_string(doc, "name").value(), "ada");
  EXPECT_EQ(get_optional_bool(doc, "flag").value(), true);
  EXPECT_EQ(get_optional_int64(doc, "neg").value(), -7);
  EXPECT_EQ(get_optional_uint64(doc, "nothing").value(), std::nullopt);
  EXPECT_EQ(get_optional_number(doc, "ratio").value(), 0.5);
  EXPECT_EQ(get_optional_int<std::uint16_t>(doc, "count").value(), 42);
  EXPECT_EQ(get_optional_int<std::uint16_t>(doc, "nothing").value(), std::nullopt);
  EXPECT_EQ(get_optional_array(doc, "missing").value(), nullptr);
  EXPECT_EQ(get_optional_object(doc, "nothing").value(), nullptr);
  EXPECT_EQ(get_optional_array(doc, "list").value()->size(), 2u);
  EXPECT_EQ(get_optional_object(doc, "obj").value()->size(), 1u);

  EXPECT_EQ(get_optional_string(doc, "count").error().message(), "field `count` must be a string");
  EXPECT_EQ(get_optional_int<std::uint8_t>(doc, "neg").error().message(),
            "field `neg` is out of range (must be between 0 and 255)");
  EXPECT_EQ(get_optional_array(doc, "name").error().message(), "field `name` must be an array");
  EXPECT_EQ(get_optional_object(doc, "list").error().message(), "field `list` must be an object");
  EXPECT_EQ(get_optional_bool(Json(1), "x", "cfg").error().message(), "field `cfg` must be an object");
}

// Runs readers on the insertion-ordered type, for which the templates are instantiated separately.
// A negative port read as unsigned is out of range, not of the wrong type, because it is still an
// integer. An empty prefix adds no dot, and joining onto an indexed path builds names such as
// tools[0].name.
TEST(MoreReaders, OrderedJsonAndPaths) {
  auto doc = parse_ordered(R"({"z": {"port": -1}, "a": "s"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(get_string(*doc, "a").value(), "s");
  auto z = get_object(*doc, "z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(get_uint64(**z, "port", "z").error().message(),
            "field `z.port` is out of range (must be between 0 and 18446744073709551615)");
  EXPECT_EQ(join_path("", "a"), "a");
  EXPECT_EQ(join_path("a.b", "c"), "a.b.c");
  EXPECT_EQ(index_path("a.list", 3), "a.list[3]");
  EXPECT_EQ(join_path(index_path("tools", 0), "name"), "tools[0].name");
}

// The library's parser stores non-negative integers as unsigned, but a plain int put in by code is
// stored as signed. The readers must therefore judge the value and not how it is stored: signed 5
// reads as unsigned, unsigned 5 reads as int8, and -5 is refused as unsigned.
TEST(MoreReaders, ConstructedIntegersOfEitherSign) {
  // Values built in code (not parsed) hold non-negative numbers as signed.
  Json v = {{"n", 5}, {"m", -5}, {"u", 5u}};
  EXPECT_EQ(get_uint64(v, "n").value(), 5u);
  EXPECT_EQ(get_int<std::uint8_t>(v, "n").value(), 5);
  EXPECT_FALSE(get_uint64(v, "m").has_value());
  EXPECT_EQ(get_int<std::int8_t>(v, "u").value(), 5);
  EXPECT_EQ(as_int_in(v.at("u"), "u", 6, 10).error().message(), "field `u` is out of range (must be between 6 and 10)");
}

}  // namespace
}  // namespace vorn::platform::json
