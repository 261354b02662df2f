/*
 * Pins how build_env, assemble_env, check_respond_to and is_valid_env_key turn an agent block into
 * the harness environment, down to the exact reply texts. Most cases start from base_agent, change
 * a few fields and run the result through build_env, so what they observe is the combined outcome
 * of trimming, the checks and the merge. The refusal table also fixes the order of the checks by
 * breaking two things at once in some rows. The name rule, the size cap and the appended tails are
 * tested directly on the smaller functions.
 */
#include "tarvel/vorn-connector-kit/env.hpp"

#include <gtest/gtest.h>

namespace vorn::sandbox_connector {
namespace {

const std::string kHex(64, 'a');

// The smallest agent that build_env accepts: a relay, a key and an auth tag that serves as the
// owner. Relay and key carry blanks on both sides, so a test that compares their values also
// proves the trimming.
AgentPayload base_agent() {
  AgentPayload a;
  a.relay_url = " wss://relay.example ";
  a.private_key_nsec = " nsec1key ";
  a.auth_tag = "tag";
  return a;
}

// An hour of inactivity and a fixed nonce keep the built environment predictable; only the command
// style varies.
EnvSettings settings(AgentCommand command = AgentCommand::AsReceived) {
  return EnvSettings{std::uint64_t{3600}, "0000abcd", command};
}

TEST(HarnessEnv, WritesTheHarnessNamesOverTheUserMaps) {
  AgentPayload a = base_agent();
  // With a launch block present env_vars is not read, so IGNORED must be missing from the expected
  // map.
  a.env_vars = {{"IGNORED", "1"}};
  a.launch = LaunchBlock{};
  // SAME stands in both launch maps and comes out as "env", because env ranks above policy_env,
  // while P survives from the lower map.
  a.launch->policy_env = {{"SAME", "policy"}, {"P", "p"}};
  // Three harness names are set by the user. Two are replaced by the connector's values;
  // VORN_AUTH_TAG has no connector value here, as auth_tag is unset, and must still vanish rather
  // than pass through.
  a.launch->env = {
      {"SAME", "env"}, {"VORN_RELAY_URL", "wss://evil"}, {"VORN_ACP_MCP_COMMAND", "x"}, {"VORN_AUTH_TAG", "user"}};
  // The empty last argument is kept, which is why the joined text ends in a comma: "-a,b,".
  a.launch->args = {"-a", "b", ""};
  a.launch->owner_pubkey = " owner ";
  a.auth_tag = std::nullopt;
  a.respond_to = "anyone";
  // Neither entry is a valid key, but the mode is "anyone", so the list goes unchecked and is
  // joined with its blank intact as "not-checked, x".
  a.respond_to_allowlist = std::vector<std::string>{"not-checked", " x"};
  auto env = build_env(a, settings());
  ASSERT_TRUE(env) << env.error();
  const Env expected{
      {"NOSTR_PRIVATE_KEY", "nsec1key"},
      {"P", "p"},
      {"SAME", "env"},
      {"VORN_ACP_AGENT_ARGS", "-a,b,"},
      {"VORN_ACP_AGENT_OWNER", "owner"},
      {"VORN_ACP_EXIT_AFTER_INACTIVITY", "3600"},
      {"VORN_ACP_MCP_COMMAND", "vorn-dev-mcp"},
      {"VORN_ACP_RESPOND_TO", "anyone"},
      {"VORN_ACP_RESPOND_TO_ALLOWLIST", "not-checked, x"},
      {"VORN_MANAGED_AGENT_START_NONCE", "0000abcd"},
      {"VORN_PRIVATE_KEY", "nsec1key"},
      {"VORN_RELAY_URL", "wss://relay.example"},
  };
  // Comparing whole maps also catches any name that should not have been written.
  EXPECT_EQ(*env, expected);
}

TEST(HarnessEnv, AgentCommandDiffersBetweenTheConnectors) {
  struct Case {
    std::optional<LaunchBlock> launch;
    AgentCommand style;
    std::optional<std::string> command;
  };
  LaunchBlock padded;
  padded.command = "  wisp  ";
  padded.owner_pubkey = "o";
  LaunchBlock blank;
  blank.command = "   ";
  const std::vector<Case> cases = {
      {std::nullopt, AgentCommand::TrimmedOrDefault, "vorn-agent"},
      {std::nullopt, AgentCommand::AsReceived, std::nullopt},
      {padded, AgentCommand::TrimmedOrDefault, "wisp"},
      {padded, AgentCommand::AsReceived, "  wisp  "},
      {blank, AgentCommand::TrimmedOrDefault, "vorn-agent"},
      {blank, AgentCommand::AsReceived, "   "},
  };
  for (const auto& c : cases) {
    AgentPayload a = base_agent();
    a.launch = c.launch;
    auto env = build_env(a, settings(c.style));
    ASSERT_TRUE(env) << env.error();
    const auto it = env->find("VORN_ACP_AGENT_COMMAND");
    // A missing name becomes nullopt, which keeps "not written" apart from a command that is
    // written but blank, such as "   ".
    EXPECT_EQ(it == env->end() ? std::nullopt : std::optional(it->second), c.command);
    // Arguments and owner come from the launch block, so without one neither name may appear.
    if (!c.launch) {
      EXPECT_FALSE(env->contains("VORN_ACP_AGENT_ARGS"));
      EXPECT_FALSE(env->contains("VORN_ACP_AGENT_OWNER"));
    }
  }
}

TEST(HarnessEnv, RefusesWithTheFirstFailureInOrder) {
  struct Case {
    std::string name;
    std::function<void(AgentPayload&)> change;
    std::string error;
  };
  // Rows named "before" hold two faults and expect the text of the earlier check, so moving a
  // check inside build_env fails here.
  const std::vector<Case> cases = {
      {"blank relay", [](AgentPayload& a) { a.relay_url = " \t"; },
       "deploy refused: relay_url is empty \u2014 the agent would have no relay to connect to"},
      {"relay before owner",
       [](AgentPayload& a) {
         a.relay_url = "";
         a.auth_tag = std::nullopt;
       },
       "deploy refused: relay_url is empty \u2014 the agent would have no relay to connect to"},
      {"no owner",
       [](AgentPayload& a) {
         a.auth_tag = "  ";
         a.launch = LaunchBlock{};
         a.launch->owner_pubkey = " ";
       },
       "deploy refused: neither auth_tag nor launch.owner_pubkey resolved \u2014 without an owner the agent cannot "
       "honor !shutdown"},
      {"comma in an argument",
       [](AgentPayload& a) {
         a.launch = LaunchBlock{};
         a.launch->owner_pubkey = "owner";
         a.launch->args = {"--model", "a,b"};
         // This mode is invalid too; the expected comma text shows that arguments are checked
         // before respond_to.
         a.respond_to = "x";
       },
       "deploy refused: launch.args entry \"a,b\" contains \",\", which the harness would split into two "
       "arguments (VORN_ACP_AGENT_ARGS is comma-separated)"},
      {"unknown mode", [](AgentPayload& a) { a.respond_to = " anyone"; },
       "deploy refused: respond_to \" anyone\" is not a mode the harness accepts (expected one of owner-only, "
       "allowlist, anyone, nobody)"},
      {"empty allowlist", [](AgentPayload& a) { a.respond_to = "allowlist"; },
       "deploy refused: respond_to is \"allowlist\" but the allowlist is empty \u2014 the harness refuses this at "
       "startup"},
      {"bad entry",
       [](AgentPayload& a) {
         a.respond_to = "allowlist";
         // The first entry passes once its blanks are trimmed, so the refusal names the second,
         // with its tab shown escaped.
         a.respond_to_allowlist = std::vector<std::string>{" " + kHex + " ", "abc\t"};
       },
       "deploy refused: invalid pubkey in respond_to_allowlist: \"abc\\t\" (must be exactly 64 hex characters)"},
      {"respond-to before names",
       [](AgentPayload& a) {
         a.respond_to = "x";
         a.env_vars = {{"A-B", "1"}};
       },
       "deploy refused: respond_to \"x\" is not a mode the harness accepts (expected one of owner-only, allowlist, "
       "anyone, nobody)"},
      {"bad name", [](AgentPayload& a) { a.env_vars = {{"1ABC", "1"}}; },
       "invalid env key \"1ABC\": must match [A-Za-z_][A-Za-z0-9_]*"},
      {"no presence", [](AgentPayload& a) { a.env_vars = {{"VORN_ACP_NO_PRESENCE", "1"}}; },
       "forbidden env key VORN_ACP_NO_PRESENCE: suppressing presence is non-conforming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentPayload a = base_agent();
    c.change(a);
    auto env = build_env(a, settings());
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), c.error);
  }
  // Allowlist entries padded with blanks pass and are written as received;
  // the lower-case switch name is an ordinary variable here.
  AgentPayload a = base_agent();
  a.respond_to = "allowlist";
  a.respond_to_allowlist = std::vector<std::string>{" " + kHex + " "};
  a.env_vars = {{"vorn_acp_no_presence", "1"}};
  auto env = build_env(a, settings());
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->at("VORN_ACP_RESPOND_TO_ALLOWLIST"), " " + kHex + " ");
  EXPECT_EQ(env->at("vorn_acp_no_presence"), "1");
}

TEST(HarnessEnv, NameRule) {
  for (std::string_view good : {"A", "_", "a_1", "_9Z"}) EXPECT_TRUE(is_valid_env_key(good)) << good;
  // The last two hold a multi-byte letter at the start and at the end, so both the first-character
  // rule and the rule for the rest must reject it.
  for (std::string_view bad : {"", "1ABC", "A-B", "A B", "\u00c4X", "X\u00e9"}) {
    EXPECT_FALSE(is_valid_env_key(bad)) << bad;
  }
  auto empty = assemble_env({{"", "x"}}, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid env key \"\": must match [A-Za-z_][A-Za-z0-9_]*");
}

TEST(HarnessEnv, SizeCapCountsNamesAndValues) {
  // Names plus values: "X" and "Y" are one byte each.
  const std::uint64_t cap = kEnvCapBytes;
  for (const std::uint64_t extra : {std::uint64_t{0}, std::uint64_t{1}}) {
    // The names X and Y take 2 bytes and "vvvv" takes 4, so this value brings the total to cap +
    // extra: 1048576 bytes pass and 1048577 are refused.
    const StringMap user{{"X", std::string(cap - 2 - 4 + extra, 'v')}};
    // Z has no value and must add nothing to the size; counting its name would push the first
    // round over the cap.
    auto env = assemble_env(user, {}, {{"Y", std::string("vvvv")}, {"Z", std::nullopt}});
    if (extra == 0) {
      ASSERT_TRUE(env);
      EXPECT_FALSE(env->contains("Z"));
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), "assembled env is 1048577 bytes, exceeding the 1048576-byte cap");
    }
  }
}

// Each tail must follow its own failure only: the list tail for an empty allowlist, the mode tail
// for an unknown mode.
TEST(HarnessEnv, RespondToTailsNameTheCost) {
  AgentPayload a = base_agent();
  a.respond_to = "allowlist";
  auto r = check_respond_to(a, " [mode]", " [list]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("at startup [list]")) << r.error();
  a.respond_to = "sometimes";
  r = check_respond_to(a, " [mode]", " [list]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("nobody) [mode]")) << r.error();
  // An empty mode counts as not given, so it passes even though the agent still has no allowlist.
  a.respond_to = "";
  EXPECT_TRUE(check_respond_to(a));
}

}  // namespace
}  // namespace vorn::sandbox_connector
