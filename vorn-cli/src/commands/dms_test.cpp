/*
 * Checks the steps of the `dms` commands that need no relay: the limit of a listing, the keys of
 * an open request and the printed conversation rows. Each function is called directly on fixed
 * inputs, and its result is compared exactly.
 */
#include "vorn-cli/src/commands/dms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::commands::dms {
namespace {

TEST(DmsTest, ListLimitDefaultsAndCap) {
  EXPECT_EQ(list_limit(std::nullopt), 50u);
  // Zero is a limit that was given, not a missing one, so the default of 50 does not replace it.
  EXPECT_EQ(list_limit(0), 0u);
  EXPECT_EQ(list_limit(200), 200u);
  EXPECT_EQ(list_limit(201), 200u);
  EXPECT_EQ(list_limit(4294967295u), 200u);
}

TEST(DmsTest, OpenParticipantsLowerCasedOnceEachInOrder) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string upper_a(64, 'A');
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> keys;  // empty: refused with `error`
    std::string error;
  };
  // Eight values are the most allowed and are counted before repeats are dropped, so this list
  // passes and leaves one key.
  const std::vector<std::string> eight_repeats(8, upper_a);
  const Case cases[] = {
      {{b, upper_a, a, b}, {b, a}, ""},
      {eight_repeats, {a}, ""},
      {{}, {}, "--pubkey: must provide 1-8 pubkeys"},
      // Nine values are too many even when they name fewer people.
      {std::vector<std::string>(9, a), {}, "--pubkey: must provide 1-8 pubkeys"},
      // The first bad key is named, as typed.
      {{a, "zz", "yy"}, {}, "must be a 64-character hex string: zz"},
      {{a + "a"}, {}, "must be a 64-character hex string: " + a + "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.size());
    auto keys = open_participants(c.given);
    // An empty `error` marks a case that must succeed; the others must fail as the user's mistake,
    // with the exact message.
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(*keys, c.keys);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().category(), CliError::Category::User);
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
}

TEST(DmsTest, ConversationRowsAsTheRecordsStand) {
  struct Case {
    const char* record;
    const char* row;
  };
  const Case cases[] = {
      // The first "d" tag decides even without a value; "p" tags with a text
      // value, repeats kept.
      {R"({"created_at":7,"tags":[["d"],["d","x"],["p","k1"],["p","k1"],["p"],["p",5],["x","k2"]]})",
       R"({"created_at":7,"dm_id":"","participants":["k1","k1"]})"},
      {R"({"created_at":"7","tags":[["d","x",""]]})", R"({"created_at":0,"dm_id":"x","participants":[]})"},
      {R"({"created_at":-7,"tags":[["d",7]]})", R"({"created_at":0,"dm_id":"","participants":[]})"},
      {R"({"created_at":7.5,"tags":"none"})", R"({"created_at":0,"dm_id":"","participants":[]})"},
      {R"("no event")", R"({"created_at":0,"dm_id":"","participants":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Each record goes in as a list of one, so the expected row only needs the brackets of the
    // outer array.
    EXPECT_EQ(conversation_rows({*platform::json::parse(c.record)}), std::string("[") + c.row + "]");
  }
  // No records still print a JSON array, so a reader of the output can parse it as usual.
  EXPECT_EQ(conversation_rows({}), "[]");
}

}  // namespace
}  // namespace vorn::cli::commands::dms
