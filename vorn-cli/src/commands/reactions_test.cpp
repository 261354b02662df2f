/*
 * Covers the two functions that read a relay's answer as text, so no client or network is needed.
 * One set of cases fixes how reactions are grouped, ordered and printed; the other fixes which
 * reaction is picked for removal and which errors come back when none can be.
 */
#include "vorn-cli/src/commands/reactions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn::cli::commands::reactions {
namespace {

// Two ids of full length that differ, so a case can tell which of two matching reactions was
// picked.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(GroupedReactionsTest, GroupsByContentInByteOrder) {
  struct Case {
    const char* answer;
    std::string printed;
  };
  // The first three answers (an empty array, text that is not JSON, a lone object) must print the
  // same empty list, as listing has no error for a malformed answer.
  const Case cases[] = {
      {"[]", R"({"reactions":[]})"},
      {"not json", R"({"reactions":[]})"},
      {R"({"content":"+"})", R"({"reactions":[]})"},
      // Empty or missing content counts as "+"; authors repeat; an author
      // that is no text is the empty text.
      {R"([{"content":"","pubkey":"p1"},{"pubkey":"p2"},{"content":"+","pubkey":"p1"},{"content":"+","pubkey":5}])",
       R"({"reactions":[{"count":4,"emoji":"+","pubkeys":["p1","p2","p1",""]}]})"},
      // "+" before "-" before anything outside ASCII, each group in answer order.
      {"[{\"content\":\"\xF0\x9F\x91\x8D\",\"pubkey\":\"p1\"},{\"content\":\"-\",\"pubkey\":\"p2\"},"
       "{\"content\":\":party:\",\"pubkey\":\"p3\"},{\"content\":\"+\",\"pubkey\":\"p4\"},"
       "{\"content\":\"\xF0\x9F\x91\x8D\",\"pubkey\":\"p5\"}]",
       "{\"reactions\":[{\"count\":1,\"emoji\":\"+\",\"pubkeys\":[\"p4\"]},"
       "{\"count\":1,\"emoji\":\"-\",\"pubkeys\":[\"p2\"]},"
       "{\"count\":1,\"emoji\":\":party:\",\"pubkeys\":[\"p3\"]},"
       "{\"count\":2,\"emoji\":\"\xF0\x9F\x91\x8D\",\"pubkeys\":[\"p1\",\"p5\"]}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Compares the printed text and not parsed JSON, so key order and spacing are fixed too.
    EXPECT_EQ(grouped_reactions(c.answer), c.printed);
  }
}

TEST(FindOwnReactionTest, FirstExactContentWins) {
  struct Case {
    std::string answer;
    std::string emoji;
    std::string found;  // empty: the not-found error
  };
  // The first case has two equal matches and expects the earlier id. The one starting with 7
  // expects kB, because a non-object and a content that is a number are skipped without ending the
  // scan.
  const Case cases[] = {
      {R"([{"content":"+","id":")" + kA + R"("},{"content":"+","id":")" + kB + R"("}])", "+", kA},
      // Byte for byte: no trimming and no shortcode rules.
      {R"([{"content":" +","id":")" + kA + R"("},{"content":":Party:","id":")" + kB + R"("}])", "+", ""},
      {R"([{"content":":party:","id":")" + kA + R"("}])", "party", ""},
      {R"([{"content":":party:","id":")" + kA + R"("}])", ":party:", kA},
      {R"([7,{"content":5,"id":")" + kA + R"("},{"content":"x","id":")" + kB + R"("}])", "x", kB},
      // The scan stops at the first match even when it lacks an id.
      {R"([{"content":"x"},{"content":"x","id":")" + kB + R"("}])", "x", ""},
      {"[]", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // "EV" is no valid event id: the function does not check it and merely repeats it in the
    // message.
    auto found = find_own_reaction(c.answer, c.emoji, "EV");
    if (c.found.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().category(), CliError::Category::Other);
      EXPECT_EQ(found.error().message(), "no reaction with emoji '" + c.emoji + "' found for your pubkey on event EV");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.found);
    }
  }
}

// Unlike grouping, the lookup must report a malformed answer. Text that does not parse and JSON
// that is no array give different messages, so neither is mistaken for a missing reaction.
TEST(FindOwnReactionTest, AnswersThatAreNoList) {
  auto bad = find_own_reaction("{", "+", "EV");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category(), CliError::Category::Other);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse reactions query: ")) << bad.error().message();
  auto object = find_own_reaction(R"({"content":"+"})", "+", "EV");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message(), "reactions query response is not an array");
}

}  // namespace
}  // namespace vorn::cli::commands::reactions
