// Setup mode's payload: how it reads, the instruction of each requirement,
// the nudge text with its closing sentence and fenced block, and the rules
// the listener applies.
#include "vorn-acp/src/setup_mode/setup_mode.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::acp::setup_mode {
namespace {

using ::testing::HasSubstr;

// Wraps one requirement in a minimal payload so that each case spells only the requirement itself.
// When the payload does not read, the expectation records the error and a default requirement
// comes back, so the caller goes on to its next case instead of touching a missing value.
RequirementPayload parse_one(const std::string& requirement) {
  auto p = SetupPayload::parse(R"({"agent_name":"A","agent_pubkey":"k","requirements":[)" + requirement + "]}");
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? p->requirements.at(0) : RequirementPayload{};
}

// Each text is either accepted or refused with an error that must name the cause. An unknown
// top-level key is tolerated, whereas an unknown surface, a surface without its own field, and
// text after a complete object are refused.
TEST(SetupPayload, ReadsAndRefuses) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[],"extra":1})", nullptr},
      {"{}", "missing field `agent_name`"},
      {"   ", "expected"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"telepathy"}]})",
       "unknown variant `telepathy`"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[{"surface":"env_key"}]})", "missing field"},
      {R"({"agent_name":"A","agent_pubkey":"k","requirements":[]} x)", ""},
  };
  for (const auto& c : cases) {
    auto p = SetupPayload::parse(c.text);
    // Acceptance is compared first and on its own, so a text that reads when it should not fails
    // here even though there is no error text to look at below.
    EXPECT_EQ(p.has_value(), c.error == nullptr) << c.text;
    if (!p && c.error) {
      EXPECT_THAT(p.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

// The result has two layers: the outer one says whether the value read, the inner one whether
// there was a payload at all. Unset and empty both succeed with nothing inside, which is why the
// checks dereference the result before testing it.
TEST(SetupPayload, FromEnvTreatsEmptyAsAbsent) {
  auto none = SetupPayload::from_env(std::string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = SetupPayload::from_env(std::string("{}"));
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this demands the prefix at
  // the very front; the next check shows that the parser's own message is kept after it.
  EXPECT_EQ(bad.error().rfind("malformed VORN_ACP_SETUP_PAYLOAD: ", 0), 0u);
  EXPECT_THAT(bad.error(), HasSubstr("agent_name"));
  // Only a string of length zero counts as absent. Two spaces go to the parser and fail there,
  // just as the blank text in the test above does.
  auto blanks = SetupPayload::from_env(std::string("  "));
  ASSERT_FALSE(blanks) << "blanks are not empty";
  auto unset = SetupPayload::from_env(std::nullopt);
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
}

TEST(RequirementPayload, Instructions) {
  struct Case {
    std::string requirement;
    std::string instruction;
  };
  // The first probe argument names the tool in the text, and each surface has its own wording for
  // when the list is empty: "the agent CLI" for a missing one, "the CLI" inside the config path.
  // The setup copy is shown only for an available login; the other rows carry "x" so that a copy
  // leaking into their instruction would break the match.
  const Case cases[] = {
      {R"({"surface":"normalized_field","field":"model"})", "set the **model** field in Edit Agent dropdowns"},
      {R"({"surface":"env_key","key":"API_KEY"})", "set `API_KEY` in Edit Agent → Environment variables"},
      {R"({"surface":"cli_login","probe_args":["claude"],"setup_copy":"run claude login","availability":"available"})",
       "run claude login"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"x","availability":"adapter_missing"})",
       "install the codex ACP adapter (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":["codex"],"setup_copy":"x","availability":"adapter_outdated"})",
       "reinstall the codex ACP adapter — the installed version is outdated (open Agent runtimes in Settings to "
       "diagnose)"},
      {R"({"surface":"cli_login","probe_args":[],"setup_copy":"x","availability":"cli_missing"})",
       "install the agent CLI (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_login","probe_args":["gemini"],"setup_copy":"x","availability":"not_installed"})",
       "install gemini (open Agent runtimes in Settings to diagnose)"},
      {R"({"surface":"cli_config_invalid","probe_args":["codex"],"setup_copy":"x","diagnostic":"bad key"})",
       "~/.codex/config.toml is invalid: bad key — fix the config and restart the agent"},
      {R"({"surface":"cli_config_invalid","probe_args":[],"setup_copy":"x","diagnostic":"d"})",
       "~/.the CLI/config.toml is invalid: d — fix the config and restart the agent"},
      {R"({"surface":"git_bash"})", "install Git for Windows (open Agent runtimes in Settings to diagnose)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_one(c.requirement).instruction(), c.instruction) << c.requirement;
}

TEST(SetupPayload, NudgeBodyClosingSentenceAndBlock) {
  const std::string env = R"({"surface":"env_key","key":"K"})";
  const std::string invalid =
      R"({"surface":"cli_config_invalid","probe_args":["codex"],"setup_copy":"s","diagnostic":"d"})";
  const std::string git = R"({"surface":"git_bash"})";
  struct Case {
    std::string requirements;
    std::string ending;
  };
  // The closing sentence depends on the mix of requirements, not on their number. Fields set in
  // the app and broken config files each have a sentence, both together get a combined one, and
  // Git Bash overrides them all, as the last row shows with all three present.
  const Case cases[] = {
      {env, "\n\nOpen Edit Agent in the Vorn app to set these."},
      {invalid, "\n\nFix the config file(s) and restart the agent."},
      {env + "," + invalid,
       "\n\nOpen Edit Agent in the Vorn app for the Vorn-managed fields; fix the external CLI config files manually "
       "and restart the agent."},
      {env + "," + invalid + "," + git,
       "\n\nOpen Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent."},
  };
  for (const auto& c : cases) {
    // Written compact and in the defined key order on purpose: the same string is the input here
    // and the expected content of the fenced block below, so the test also proves that the payload
    // survives a round trip unchanged.
    const std::string json = R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[)" + c.requirements + "]}";
    auto p = SetupPayload::parse(json);
    ASSERT_TRUE(p) << p.error();
    const std::string body = p->nudge_body();
    EXPECT_EQ(body.rfind("**Scout** needs configuration before it can respond:\n- ", 0), 0u) << body;
    // The payload comes back compact, keys in their defined order.
    const std::string block = "\n\n```vorn:config-nudge\n" + json + "\n```";
    EXPECT_EQ(body.substr(body.size() - block.size()), block);
    // Removes the block, then takes as many characters from the end of the rest as the ending has.
    // With a body of 300, a block of 120 and an ending of 50, that is characters 130 up to 180.
    EXPECT_EQ(body.substr(0, body.size() - block.size()).substr(body.size() - block.size() - c.ending.size()),
              c.ending);
  }
  // Without requirements the opening sentence changes and both the bullet list and the closing
  // sentence disappear, but the block is still sent with an empty list.
  auto empty = SetupPayload::parse(R"({"agent_name":"Scout","agent_pubkey":"k","requirements":[]})");
  EXPECT_EQ(empty->nudge_body(),
            "**Scout** needs configuration before it can respond. Open Edit Agent to configure it.\n\n"
            "```vorn:config-nudge\n{\"agent_name\":\"Scout\",\"agent_pubkey\":\"k\",\"requirements\":[]}\n```");
}

// The order of calls matters. The refused call comes first and must leave the set empty, so that
// the same id can still be answered once the rules match; only then is the repeat tried.
TEST(SetupRules, AnEventIsNudgedOnceAndOnlyWhenTheRulesMatched) {
  std::set<std::string> nudged;
  EXPECT_FALSE(should_nudge_for_event("e1", false, nudged));
  EXPECT_TRUE(nudged.empty()) << "an event the rules refused is not remembered";
  EXPECT_TRUE(should_nudge_for_event("e1", true, nudged));
  // Capturing starts after the first successful call, so the single record expected below can come
  // only from the repeat.
  platform::log::Capture logs{platform::log::Level::debug};
  EXPECT_FALSE(should_nudge_for_event("e1", true, nudged));
  ASSERT_EQ(logs.find("setup-mode: skipping already-nudged event").size(), 1u);
  EXPECT_EQ(logs.find("setup-mode: skipping already-nudged event")[0].field("event_id"), "e1");
  EXPECT_TRUE(should_nudge_for_event("e2", true, nudged));
}

TEST(SetupRules, MentionsRuleAndFallback) {
  config::Config cfg(*platform::nostr::SecretKey::from_hex(std::string(63, '0') + "1"));
  auto rules = build_setup_subscription_rules(cfg);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "setup-mentions");
  EXPECT_EQ(rules[0].kinds, (std::vector<std::uint32_t>{9, 46010}));
  EXPECT_TRUE(rules[0].require_mention);
  EXPECT_EQ(rules[0].prompt_tag, "@mention");

  // A kind other than the defaults is chosen so that the fallback can be told apart: getting 7
  // back shows that the configured kinds still apply when the rules file cannot be used, rather
  // than 9 and 46010.
  cfg.kinds = std::vector<std::uint32_t>{7};
  cfg.subscribe = config::SubscribeMode::Config;
  cfg.rules_file = "/nonexistent/rules.toml";
  rules = build_setup_subscription_rules(cfg);
  ASSERT_EQ(rules.size(), 1u) << "a bad rules file falls back to the mentions rule";
  EXPECT_EQ(rules[0].kinds, (std::vector<std::uint32_t>{7}));
}

}  // namespace
}  // namespace vorn::acp::setup_mode
