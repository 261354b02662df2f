#include "vorn-cli/src/commands/emoji.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace vorn::cli::commands::emoji {
namespace {

using Emojis = std::vector<CustomEmoji>;

TEST(OwnSetTest, TheLastEventAsWrittenAndTheNewestTimeStamp) {
  auto own = parse_own_set(R"J([
      {"created_at":50,"tags":[["emoji","old","https://e.test/old.png"]]},
      {"created_at":40,"tags":[["d","vorn:custom-emoji"],["emoji","B","https://e.test/b.png"],
                               ["emoji","bad","javascript:x"],["emoji","a","https://e.test/a.png"]]}])J");
  ASSERT_TRUE(own) << own.error().message();
  // Set order kept; an entry publishing would refuse is kept so it can be named.
  EXPECT_EQ(own->emojis, (Emojis{{"b", "https://e.test/b.png"}, {"bad", "javascript:x"}, {"a", "https://e.test/a.png"}}));
  EXPECT_EQ(own->head_created_at, 50);

  auto empty = parse_own_set("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->emojis.empty());
  EXPECT_EQ(empty->head_created_at, std::nullopt);

  for (const char* bad : {"nope", "{}", ""}) {
    SCOPED_TRACE(bad);
    auto refused = parse_own_set(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), CliError::Category::Other);
    EXPECT_TRUE(refused.error().message().starts_with("failed to parse own emoji set: "));
  }
}

TEST(ImportDocumentTest, EntriesNormalisedFirstOfARepeatKept) {
  auto entries = parse_import_document(R"J({"version":2,"emojis":[
      {"shortcode":":Cat:","url":"https://e.test/1.png","extra":true},
      {"shortcode":"cat","url":"https://e.test/2.png"},
      {"shortcode":"dog","url":"not checked here"}]})J");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, (Emojis{{"cat", "https://e.test/1.png"}, {"dog", "not checked here"}}));
  auto none = parse_import_document(R"({"emojis":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ImportDocumentTest, RefusalsNameTheFirstBadElement) {
  const std::string not_array = R"(input must be a JSON object with an "emojis" array)";
  struct Case {
    const char* text;
    std::string message;  // empty: only the prefix "invalid JSON: " is checked
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"{", ""},
      {"[]", not_array},
      {R"({"emojis":{}})", not_array},
      {R"({"emoji":[]})", not_array},
      {R"({"emojis":[{"shortcode":"ok","url":"u"},{"url":"u"}]})", R"(emojis[1]: missing "shortcode" field)"},
      {R"({"emojis":[5]})", R"(emojis[0]: missing "shortcode" field)"},
      {R"({"emojis":[{"shortcode":1,"url":"u"}]})", R"(emojis[0]: missing "shortcode" field)"},
      // The shortcode field is checked before the url, the url before the shortcode's form.
      {R"({"emojis":[{"shortcode":"no way"}]})", R"(emojis[0]: missing "url" field)"},
      {R"({"emojis":[{"shortcode":"x","url":null}]})", R"(emojis[0]: missing "url" field)"},
      {R"({"emojis":[{"shortcode":"a","url":"u"},{"shortcode":"no way","url":"u"}]})",
       "emojis[1]: invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, "
       "hyphens, and underscores"},
      {R"({"emojis":[{"shortcode":"::","url":"u"}]})",
       "emojis[0]: invalid shortcode: invalid input: emoji shortcode must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = parse_import_document(c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), CliError::Category::User);
    if (c.message.empty())
      EXPECT_TRUE(refused.error().message().starts_with("invalid JSON: ")) << refused.error().message();
    else
      EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(MergeImportTest, OwnEntriesKeepTheirUrlAndPlaceNewOnesFollow) {
  const Emojis own = {{"b", "https://e.test/own-b.png"}, {"a", "https://e.test/own-a.png"}};
  const Emojis imported = {{"c", "https://e.test/c.png"}, {"a", "https://e.test/new-a.png"}, {"d", "https://e.test/d.png"}};
  EXPECT_EQ(merge_import(own, imported), (Emojis{{"b", "https://e.test/own-b.png"},
                                                 {"a", "https://e.test/own-a.png"},
                                                 {"c", "https://e.test/c.png"},
                                                 {"d", "https://e.test/d.png"}}));
  EXPECT_EQ(merge_import(own, {}), own);
  EXPECT_EQ(merge_import({}, imported), imported);
}

TEST(EmojisDocumentTest, SetOrderAndSortedKeys) {
  EXPECT_EQ(emojis_document({{"z", "https://e.test/z"}, {"a", "https://e.test/a"}}),
            R"({"emojis":[{"shortcode":"z","url":"https://e.test/z"},{"shortcode":"a","url":"https://e.test/a"}]})");
  EXPECT_EQ(emojis_document({}), R"({"emojis":[]})");
  // An exported document imports again unchanged.
  const Emojis set = {{"party", "https://e.test/p.gif"}, {"cat", "https://e.test/c.png"}};
  EXPECT_EQ(parse_import_document(emojis_document(set)).value(), set);
}

TEST(OwnSetFilterTest, KeysInByteOrder) {
  EXPECT_EQ(platform::json::dump(own_set_filter("ab")),
            R"({"#d":["vorn:custom-emoji"],"authors":["ab"],"kinds":[30030],"limit":1})");
}

}  // namespace
}  // namespace vorn::cli::commands::emoji
