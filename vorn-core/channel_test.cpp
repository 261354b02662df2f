/*
 * Pins down how role words and channel names are read from text. Role words match only in their
 * exact lower-case spelling and come back unchanged from as_str, while a refusal quotes the input.
 * Channel names lose leading hashes and outer whitespace, and the result is a view into the
 * caller's string.
 */
#include "vorn-core/channel.hpp"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

TEST(MemberRole, ParsesTheFiveWordsExactly) {
  const struct {
    const char* text;
    MemberRole::Value role;
  } cases[] = {{"owner", MemberRole::Owner},
               {"admin", MemberRole::Admin},
               {"member", MemberRole::Member},
               {"guest", MemberRole::Guest},
               {"bot", MemberRole::Bot}};
  for (const auto& c : cases) {
    auto role = MemberRole::from_str(c.text);
    // Stops the test on a refused word, since the lines below dereference the result.
    ASSERT_TRUE(role) << c.text;
    EXPECT_EQ(*role, c.role);
    EXPECT_EQ(role->as_str(), c.text);
  }
}

TEST(MemberRole, RefusesOtherTextsWithTheQuotedInput) {
  for (const char* text : {"Admin", "OWNER", "", " member", "bots"}) {
    auto role = MemberRole::from_str(text);
    ASSERT_FALSE(role) << text;
    EXPECT_EQ(role.error(), std::string("unknown member role: \"") + text + "\"");
  }
  // A quote inside the input is escaped in the message, so a"b appears as "a\"b".
  EXPECT_EQ(MemberRole::from_str("a\"b").error(), "unknown member role: \"a\\\"b\"");
}

// The push rules in git_perms.cpp depend on this order: they keep the smallest role as the most
// privileged one.
TEST(MemberRole, OrderRunsFromMostPrivileged) {
  EXPECT_LT(MemberRole(MemberRole::Owner), MemberRole(MemberRole::Admin));
  EXPECT_LT(MemberRole(MemberRole::Admin), MemberRole(MemberRole::Member));
  EXPECT_LT(MemberRole(MemberRole::Member), MemberRole(MemberRole::Guest));
  EXPECT_LT(MemberRole(MemberRole::Guest), MemberRole(MemberRole::Bot));
}

TEST(CanonicalChannelName, StripsLeadingHashesAndWhitespace) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"general", "general"},
      {"  ## general  ", "general"},
      {"# general", "general"},
      {" #\t# #general", "general"},
      {"general#", "general#"},
      {"gen#eral", "gen#eral"},
      {"\xC2\xA0#general\xE2\x80\x83", "general"},  // no-break space, em space
      {"###", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_channel_name(c.in), c.out) << c.in;
}

TEST(CanonicalChannelName, ReturnsASubRangeOfTheInput) {
  std::string name = "  #topic ";
  std::string_view out = canonical_channel_name(name);
  // Two spaces and one hash are skipped, so the view starts at offset 3. It points into name,
  // which must outlive it.
  EXPECT_EQ(out.data(), name.data() + 3);
  EXPECT_EQ(out, "topic");
}

}  // namespace
}  // namespace vorn::core
