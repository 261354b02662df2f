#include "platform/yaml/yaml.hpp"

#include <cmath>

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

}  // namespace
}  // namespace vorn::platform::yaml
