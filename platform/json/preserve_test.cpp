/*
 * Checks that a document read by parse_preserving() and written by dump() keeps its scalars' exact
 * text while its members are sorted, found or replaced. The strict parse() serves as the reference
 * for refusals: both readers get the same bad text and must report the same message. Numbers
 * outside a double's range are the one place where the two are expected to differ.
 */
#include "platform/json/preserve.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::platform::json {
namespace {

// Members arrive as z, b, café, a, e and leave in byte order, in the nested object as well, while
// array elements stay in place.
TEST(ParsePreserving, KeepsEveryScalarsTextThroughASortedRewrite) {
  const std::string text =
      "{\"z\": 123456789012345678901234567890, \"b\": [1.10, -0, 1E+2, 2.5e-7, true, null],\n"
      " \"caf\\u00e9\": \"\\u00e9t\\u00E9 \\/ \\ud83d\\ude00\", \"a\": {\"y\": 0.1, \"x\": {}}, \"e\": []}";
  auto doc = parse_preserving(text);
  ASSERT_TRUE(doc) << doc.error().message();
  doc->sort_keys();
  EXPECT_EQ(dump(*doc),
            "{\"a\":{\"x\":{},\"y\":0.1},\"b\":[1.10,-0,1E+2,2.5e-7,true,null],\"caf\\u00e9\":"
            "\"\\u00e9t\\u00E9 \\/ \\ud83d\\ude00\",\"e\":[],\"z\":123456789012345678901234567890}");
  EXPECT_EQ(dump(*doc, 2),
            "{\n  \"a\": {\n    \"x\": {},\n    \"y\": 0.1\n  },\n  \"b\": [\n    1.10,\n    -0,\n    1E+2,\n"
            "    2.5e-7,\n    true,\n    null\n  ],\n  \"caf\\u00e9\": \"\\u00e9t\\u00E9 \\/ \\ud83d\\ude00\",\n"
            "  \"e\": [],\n  \"z\": 123456789012345678901234567890\n}");
}

TEST(ParsePreserving, FindsAndSetsMembersByTheirDecodedNames) {
  auto doc = parse_preserving(R"({"caf\u00e9": 1, "k": {"n": 2}})");
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->find("caf\xC3\xA9"), nullptr);
  EXPECT_EQ(doc->find("caf\xC3\xA9")->text(), "1");
  // The name k exists, so set() returns true and k keeps its second place; "added" is new, so it
  // returns false and goes last.
  EXPECT_TRUE(doc->set("k", RawValue::from(Json{{"new", {1, "two"}}})));
  EXPECT_FALSE(doc->set("added", RawValue::scalar("\"v\"")));
  EXPECT_EQ(dump(*doc), R"({"caf\u00e9":1,"k":{"new":[1,"two"]},"added":"v"})");
  EXPECT_EQ(doc->find("missing"), nullptr);
}

TEST(ParsePreserving, RefusesWhatParseRefuses) {
  for (const char* bad : {"", "{", "{\"a\":1,\"a\":2}", "[1,]", "{} x", "\"\\ud800\""}) {
    const auto strict = parse(bad);
    const auto kept = parse_preserving(bad);
    ASSERT_FALSE(strict) << bad;
    ASSERT_FALSE(kept) << bad;
    EXPECT_EQ(kept.error().message(), strict.error().message());
  }
  // Nesting past the reader's bound is refused here as there.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_EQ(parse_preserving(deep).error().message(), parse(deep).error().message());
  // A scalar document stays a scalar.
  EXPECT_EQ(dump(*parse_preserving(" 1.50 ")), "1.50");
}

// Numbers no double holds are kept as written, like every other number;
// a fault elsewhere is still found where it is.
TEST(ParsePreserving, KeepsNumbersPastTheRangeOfADouble) {
  const std::string text =
      R"({"big": 1e400, "neg": [-1E+400, 1e-400, 1e308], "s": "1e400", "n": )" + std::string(400, '9') + "}";
  ASSERT_FALSE(parse(text));
  auto doc = parse_preserving(text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(dump(*doc), R"({"big":1e400,"neg":[-1E+400,1e-400,1e308],"s":"1e400","n":)" + std::string(400, '9') + "}");
  const auto later = parse_preserving("{\"a\": 1e400, \"b\": tru}");
  ASSERT_FALSE(later);
  // "1" and four spaces are as wide as "1e400", so the broken "tru" sits at the same offset in
  // both texts and the messages can be compared.
  EXPECT_EQ(later.error().message(), parse("{\"a\": 1    , \"b\": tru}").error().message());
  // Accepting huge numbers must not loosen the grammar around them: trailing letters, a trailing
  // comma, a leading zero and a missing comma are still refused.
  for (const char* bad : {"1e400x", "[1e400,]", "01e400", "[1e400 1]"}) EXPECT_FALSE(parse_preserving(bad)) << bad;
}

}  // namespace
}  // namespace vorn::platform::json
