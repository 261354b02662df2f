/*
 * Checks the lenient readers against one shared document that has a member of each JSON kind, and
 * against numbers built in code. A table of expected results runs over the sorted and the ordered
 * JSON type, so both instantiations are exercised. Separate tests cover paths that end early and
 * the signed and unsigned forms of integers.
 */
#include "platform/json/lenient.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::platform::json {
namespace {

// "huge" is 2^64 - 1, the largest value the integer reader can return, and "float" is a whole
// number that must still be refused. The "leaf" names at two depths hold different types, so a
// path that stops at the wrong level shows up.
constexpr const char* kDoc = R"({
  "text": "hi", "empty": "", "null": null, "number": 7, "negative": -3, "float": 5.0,
  "huge": 18446744073709551615, "flag": true, "list": ["x"],
  "nested": {"inner": {"leaf": "deep", "count": 2}, "leaf": 1}
})";

// Each reader on each kind of member, for both JSON types.
template <class J>
void check_readers(const J& doc) {
  // nullopt means the reader must refuse the member. The key "absent" is deliberately not in kDoc.
  struct Case {
    const char* key;
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"text", "hi", std::nullopt},
      {"empty", "", std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"number", std::nullopt, 7},
      {"negative", std::nullopt, std::nullopt},
      {"float", std::nullopt, std::nullopt},
      {"huge", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"flag", std::nullopt, std::nullopt},
      {"list", std::nullopt, std::nullopt},
      {"nested", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const J* m = member(doc, c.key);
    EXPECT_EQ(m == nullptr, std::string_view(c.key) == "absent");
    // Compares addresses, so a reader that returned a pointer to a copy would fail. The guard is
    // needed because at() throws for a missing key.
    if (m != nullptr) EXPECT_EQ(m, &doc.at(c.key));
    EXPECT_EQ(text_member(doc, c.key), c.text);
    EXPECT_EQ(text_or(doc, c.key), c.text.value_or(""));
    // A visible fallback separates cases the empty default cannot: "empty" must still give "",
    // while "null" and "absent" give "unknown".
    EXPECT_EQ(text_or(doc, c.key, "unknown"), c.text.value_or("unknown"));
    EXPECT_EQ(unsigned_member(doc, c.key), c.count);
  }
  // A value that is no object has no members, whatever it holds.
  for (const char* key : {"text", "list", "number"}) {
    SCOPED_TRACE(key);
    const J& not_object = doc.at(key);
    EXPECT_EQ(member(not_object, "x"), nullptr);
    // "0" would be a valid index into "list", so this shows that a name is not taken as an array
    // position.
    EXPECT_EQ(member(not_object, "0"), nullptr);
    EXPECT_EQ(text_member(not_object, "x"), std::nullopt);
    EXPECT_EQ(text_or(not_object, "x", "f"), "f");
    EXPECT_EQ(unsigned_member(not_object, "x"), std::nullopt);
  }
}

TEST(Lenient, MembersOfEachTypeReadAsTheirTypeOrNotAtAll) {
  auto sorted = parse(kDoc);
  ASSERT_TRUE(sorted.has_value());
  check_readers(*sorted);
  auto ordered = parse_ordered(kDoc);
  ASSERT_TRUE(ordered.has_value());
  check_readers(*ordered);
}

TEST(Lenient, PathsStopAtTheFirstMissingStepOrValueThatIsNoObject) {
  auto doc = parse(kDoc);
  ASSERT_TRUE(doc.has_value());
  // An empty path must give the document's own address, not a copy.
  EXPECT_EQ(member_at(*doc, {}), &*doc);
  EXPECT_EQ(member_at(*doc, {"nested", "inner", "count"}), &(*doc)["nested"]["inner"]["count"]);
  EXPECT_EQ(text_at(*doc, {"nested", "inner", "leaf"}), "deep");
  EXPECT_EQ(text_at(*doc, {"nested", "leaf"}), std::nullopt);         // a number
  EXPECT_EQ(member_at(*doc, {"nested", "leaf", "x"}), nullptr);       // through a number
  EXPECT_EQ(member_at(*doc, {"list", "0"}), nullptr);                 // arrays have no members
  EXPECT_EQ(member_at(*doc, {"nested", "absent", "leaf"}), nullptr);  // a missing step
  EXPECT_EQ(text_at(*doc, {"text"}), "hi");
  auto ordered = parse_ordered(kDoc);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(text_at(*ordered, {"nested", "inner", "leaf"}), "deep");
}

TEST(Lenient, NonNegativeTakesIntegersBuiltInCodeAsParsedOnes) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> expected;
  };
  // Parsing stores non-negative integers as unsigned, so the signed branch of non_negative() is
  // reached only by values built like these. The int64 limits check both ends of that branch.
  const Case cases[] = {
      {Json(0), 0},
      {Json(std::int64_t{5}), 5},  // signed, as code builds it
      {Json(std::uint64_t{5}), 5},
      {Json(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {Json(std::int64_t{-1}), std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {Json(1.0), std::nullopt},
      {Json("5"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump(c.value));
    EXPECT_EQ(non_negative(c.value), c.expected);
    // The nested braces build an object with the single member "k", so the same value is also read
    // through a lookup.
    EXPECT_EQ(unsigned_member(Json{{"k", c.value}}, "k"), c.expected);
  }
}

}  // namespace
}  // namespace vorn::platform::json
