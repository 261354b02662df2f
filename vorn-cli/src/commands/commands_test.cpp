/*
 * Checks how git provenance is taken from the environment and how a relay's write answer becomes a
 * printed line or a CliError. The first test puts each case into two real process variables,
 * passes a fresh event to with_git_provenance and compares the event that comes back. The
 * environment belongs to the whole process, so both variables are rewritten for each case and
 * unset at the end. The other tests hand answer texts straight to parse_write_response and need no
 * relay.
 */
#include "vorn-cli/src/commands/commands.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vorn::cli::commands {
namespace {

using platform::nostr::Tag;
using platform::nostr::UnsignedEvent;

constexpr const char* kChannelVar = "VORN_GIT_ORIGIN_CHANNEL_ID";
constexpr const char* kAgentVar = "VORN_GIT_ORIGIN_AGENT_NAME";

// Keeps "set but empty" apart from "unset": an empty string is stored as an empty variable, while
// nullopt removes the name. The 1 lets setenv replace a value left by an earlier case.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Built anew on each call, so the event given away and the one compared with it start out equal.
UnsignedEvent issue() {
  UnsignedEvent e;
  e.kind = 1621;
  e.tags = {{"a", "30617:owner:repo"}, {"subject", "Bug"}};
  e.content = "body";
  return e;
}

TEST(GitProvenance, TagFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    std::optional<std::string> agent;
    std::optional<Tag> added;  // nullopt: builder unchanged
    // When this is set the call must fail with this text, and `added` is not looked at.
    std::optional<std::string> error;
  };
  const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // A readable channel decides alone: set to an empty string beside a valid agent, it gives the
  // channel's error and not the agent's tag. The agent counts only when the channel is unset or
  // not UTF-8, so a bad agent beside a good channel goes unnoticed. Names of 256 and 257 bytes sit
  // on the two sides of the length limit.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"channel", uuid, std::nullopt, Tag{"h", uuid}, std::nullopt},
      // The channel is written in its canonical form, as every "h" tag is.
      {"channel trimmed, in capitals", "  3F2504E0-4F89-41D3-9A0C-0305E82C3301\n", std::nullopt, Tag{"h", uuid},
       std::nullopt},
      {"channel in another UUID form", "{" + uuid + "}", std::nullopt, Tag{"h", uuid}, std::nullopt},
      {"channel wins over an invalid agent", uuid, std::string("bad\tname"), Tag{"h", uuid}, std::nullopt},
      {"channel empty", std::string(), std::string("agent"), std::nullopt, "invalid git origin channel ID"},
      {"channel blank", std::string("   "), std::nullopt, std::nullopt, "invalid git origin channel ID"},
      {"channel not a UUID", std::string("general"), std::nullopt, std::nullopt, "invalid git origin channel ID"},
      {"agent", std::nullopt, std::string(" Ferlin Bot "), Tag{"vorn-origin-agent", "Ferlin Bot"}, std::nullopt},
      {"agent of 256 bytes", std::nullopt, std::string(256, 'a'), Tag{"vorn-origin-agent", std::string(256, 'a')},
       std::nullopt},
      {"agent of 257 bytes", std::nullopt, std::string(257, 'a'), std::nullopt,
       "invalid private-conversation agent name"},
      {"agent with a tab", std::nullopt, std::string("a\tb"), std::nullopt, "invalid private-conversation agent name"},
      {"agent with a line feed", std::nullopt, std::string("a\nb"), std::nullopt,
       "invalid private-conversation agent name"},
      {"agent with a C1 control", std::nullopt, std::string("a\xC2\x85z"), std::nullopt,
       "invalid private-conversation agent name"},
      {"agent with DEL", std::nullopt, std::string("a\x7fz"), std::nullopt, "invalid private-conversation agent name"},
      {"agent empty", std::nullopt, std::string(), std::nullopt, "invalid private-conversation agent name"},
      {"agent not UTF-8 counts as unset", std::nullopt, std::string("\xff"), std::nullopt, std::nullopt},
      {"channel not UTF-8 counts as unset", std::string("\xff"), std::string("bot"), Tag{"vorn-origin-agent", "bot"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are written before the call, nullopt included. Otherwise the "agent" case
    // would still find the channel "general" of the case before it and fail.
    set_env(kChannelVar, c.channel);
    set_env(kAgentVar, c.agent);
    auto result = with_git_provenance(issue());
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().category(), CliError::Category::Other) << c.name;
      EXPECT_EQ(result.error().exit_status(), 4);
      EXPECT_EQ(result.error().text(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    UnsignedEvent expected = issue();
    // Pushed last, so the comparison also fixes the order: "a", "subject", then the provenance
    // tag.
    if (c.added) expected.tags.push_back(*c.added);
    EXPECT_EQ(result->tags, expected.tags) << c.name;
    EXPECT_EQ(result->content, expected.content);
    EXPECT_EQ(result->kind, expected.kind);
  }
  set_env(kChannelVar, std::nullopt);
  set_env(kAgentVar, std::nullopt);
}

TEST(WriteResponse, AcceptedConflictAndRefused) {
  constexpr const char* kConflict = "project changed concurrently; retry";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> ok;  // the normalised answer
    // Read only when `ok` is empty; rows that expect an answer leave this and `error` at their
    // defaults.
    CliError::Category category = CliError::Category::Other;
    std::string error;
  };
  // Refusal is decided before duplication: the message "duplicate" gives Other when "accepted" is
  // false and Conflict when it is true. Only the JSON value true accepts, the string "true" does
  // not. A message that is missing or not a string is treated as empty, and members beyond the
  // three of the normalised answer are dropped.
  const Case cases[] = {
      {"accepted", R"({"event_id":"e1","accepted":true,"message":"","extra":1})",
       R"({"accepted":true,"event_id":"e1","message":""})"},
      {"accepted without message", R"({"accepted":true,"event_id":"e1"})",
       R"({"accepted":true,"event_id":"e1","message":""})"},
      {"duplicate", R"({"event_id":"e1","accepted":true,"message":"duplicate"})", std::nullopt,
       CliError::Category::Conflict, kConflict},
      {"duplicate with reason", R"({"event_id":"e1","accepted":true,"message":"duplicate: already have it"})",
       std::nullopt, CliError::Category::Conflict, kConflict},
      {"duplicate continued with letters", R"({"event_id":"e1","accepted":true,"message":"duplicates"})",
       R"({"accepted":true,"event_id":"e1","message":"duplicates"})"},
      {"refused", R"({"event_id":"e1","accepted":false,"message":"blocked: not a member"})", std::nullopt,
       CliError::Category::Other, "relay rejected event: blocked: not a member"},
      {"refused duplicate is a refusal", R"({"accepted":false,"message":"duplicate"})", std::nullopt,
       CliError::Category::Other, "relay rejected event: duplicate"},
      {"accepted as a string", R"({"event_id":"e1","accepted":"true","message":"odd"})", std::nullopt,
       CliError::Category::Other, "relay rejected event: odd"},
      {"no members", "{}", std::nullopt, CliError::Category::Other, "relay rejected event: "},
      {"message not a string", R"({"accepted":false,"message":5})", std::nullopt, CliError::Category::Other,
       "relay rejected event: "},
      {"an array", "[1]", std::nullopt, CliError::Category::Other, "relay rejected event: "},
  };
  for (const Case& c : cases) {
    auto result = parse_write_response(c.body, kConflict);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.ok) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().category(), c.category) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
  // A colon without a space after it still marks a duplicate. A script sees this Conflict as exit
  // status 5, where Other gives 4.
  auto conflict = parse_write_response(R"({"accepted":true,"message":"duplicate:x"})", kConflict);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().exit_status(), 5);
}

TEST(WriteResponse, BodyThatIsNotJson) {
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  auto result = parse_write_response(page, "conflict");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category(), CliError::Category::Other);
  const std::string text = result.error().text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // parser's own wording after the prefix is left open; the body must follow whole, in
  // parentheses, at the very end.
  EXPECT_EQ(text.rfind("relay response is not JSON: ", 0), 0u) << text;
  EXPECT_NE(text.find(" (" + page + ")"), std::string::npos) << text;
  EXPECT_EQ(text.back(), ')');
}

}  // namespace
}  // namespace vorn::cli::commands
