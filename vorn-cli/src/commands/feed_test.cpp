/*
 * Checks the two pure steps of the feed command, splitting the types text and building the filter,
 * without a client or network. Filters are compared as dumped JSON text, so key names, key order
 * and number form are pinned together.
 */
#include "vorn-cli/src/commands/feed.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::commands::feed {
namespace {

using Types = std::vector<std::string>;

TEST(FeedTypesTest, PiecesAreTrimmedAndKeptInOrder) {
  // The blank, the tab and the repeated "mentions" show that trimming touches the ends of a piece
  // and that nothing is deduplicated.
  auto types = parse_feed_types(" mentions ,\tagent_activity,needs_action,mentions");
  ASSERT_TRUE(types) << types.error().message();
  EXPECT_EQ(*types, (Types{"mentions", "agent_activity", "needs_action", "mentions"}));
}

TEST(FeedTypesTest, FirstPieceThatIsNoTypeIsNamed) {
  const std::string list = " \xE2\x80\x94 must be one of: mentions, needs_action, activity, agent_activity";
  // The last two rows check how the name is shown: the trailing newline is trimmed away, while
  // quotes, backslashes and control characters appear escaped.
  const struct {
    const char* text;
    const char* named;
  } cases[] = {
      {"mentions,", R"("")"},        {"", R"("")"},
      {"Mentions", R"("Mentions")"}, {"activity,bogus,also-bad", R"("bogus")"},
      {"a\"b\\c\n", R"("a\"b\\c")"}, {"x\x01y", R"("x\u{1}y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto types = parse_feed_types(c.text);
    ASSERT_FALSE(types);
    EXPECT_EQ(types.error().category(), CliError::Category::User);
    EXPECT_EQ(types.error().message(), std::string("invalid feed type ") + c.named + list);
  }
}

TEST(FeedFilterTest, DefaultsCapAndOptionalKeys) {
  const std::string me(64, 'a');
  const auto dump = [&](const Get& args, const std::optional<Types>& types) {
    return platform::json::dump(feed_filter(me, args, types));
  };
  EXPECT_EQ(dump({}, std::nullopt), R"({"#p":[")" + me + R"("],"limit":20})");
  EXPECT_EQ(dump({.limit = 500}, std::nullopt), R"({"#p":[")" + me + R"("],"limit":50})");
  // An explicit zero counts as given, so the default of 20 must not replace it.
  EXPECT_EQ(dump({.limit = 0}, std::nullopt), R"({"#p":[")" + me + R"("],"limit":0})");
  EXPECT_EQ(dump({.since = 1700000000, .limit = 7}, Types{"activity", "activity"}),
            R"({"#p":[")" + me + R"("],"feed_types":["activity","activity"],"limit":7,"since":1700000000})");
}

}  // namespace
}  // namespace vorn::cli::commands::feed
