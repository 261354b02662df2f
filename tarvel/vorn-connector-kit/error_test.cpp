/*
 * Checks the fixed text of each error kind and the outcomes of the provider check. The texts are
 * compared in full, since they are what the host is shown. The provider table runs
 * refuse_unstartable_provider on small hand-made environments, without build_env, so each row
 * holds only the variables that decide it.
 */
#include "tarvel/vorn-connector-kit/error.hpp"

#include <gtest/gtest.h>

namespace vorn::sandbox_connector {
namespace {

TEST(ConnectorError, DisplayTexts) {
  EXPECT_EQ(ConnectorError::invalid_env_key("bad-name").message(),
            "invalid env key \"bad-name\": must match [A-Za-z_][A-Za-z0-9_]*");
  EXPECT_EQ(ConnectorError::forbidden_env_key().message(),
            "forbidden env key VORN_ACP_NO_PRESENCE: suppressing presence is non-conforming");
  EXPECT_EQ(ConnectorError::env_too_large(1048577).message(),
            "assembled env is 1048577 bytes, exceeding the 1048576-byte cap");
  EXPECT_EQ(ConnectorError::substrate("sandbox create failed: 500").message(),
            "substrate error: sandbox create failed: 500");
  EXPECT_EQ(ConnectorError::refused("VORN_AGENT_PROVIDER is required").message(),
            "deploy refused: VORN_AGENT_PROVIDER is required \u2014 the agent would exit at startup");
}

TEST(ProviderCheck, RefusesAnAgentThatWouldExitAtStartup) {
  struct Case {
    std::string name;
    Env env;
    std::optional<std::string> command;
    std::string reason;  // empty: accepted
  };
  // The rows follow the order of the check: first which commands are examined, then a missing or
  // blank provider, then an unknown one, then its key. An empty environment is enough for
  // "ferlin", because the check returns before reading it.
  const std::vector<Case> cases = {
      {"another agent is not checked", {}, "ferlin", ""},
      {"vorn-agent with capitals and blanks", {}, " Vorn-Agent ", "VORN_AGENT_PROVIDER is required"},
      {"no command", {}, std::nullopt, "VORN_AGENT_PROVIDER is required"},
      {"blank command", {}, "  ", "VORN_AGENT_PROVIDER is required"},
      {"blank provider", {{"VORN_AGENT_PROVIDER", " "}}, "wisp", "VORN_AGENT_PROVIDER is required"},
      {"unknown provider lower-cased",
       {{"VORN_AGENT_PROVIDER", " Gemini "}},
       std::nullopt,
       "VORN_AGENT_PROVIDER=gemini is not a provider vorn-agent supports"},
      {"key blank, provider shown as given",
       {{"VORN_AGENT_PROVIDER", " OpenRouter "}, {"OPENROUTER_API_KEY", "   "}},
       std::nullopt,
       "OPENROUTER_API_KEY is required for VORN_AGENT_PROVIDER=OpenRouter"},
      {"openai uses the compatible key",
       {{"VORN_AGENT_PROVIDER", "openai"}},
       std::nullopt,
       "OPENAI_COMPAT_API_KEY is required for VORN_AGENT_PROVIDER=openai"},
      {"key present", {{"VORN_AGENT_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "k"}}, std::nullopt, ""},
      {"databricks needs no key", {{"VORN_AGENT_PROVIDER", "Databricks-V2"}}, std::nullopt, ""},
      {"databricks_v2", {{"VORN_AGENT_PROVIDER", "databricks_v2"}}, "wisp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refuse_unstartable_provider(c.env, c.command);
    if (c.reason.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      // Comparing the whole error covers the kind and the unused size as well as the reason.
      EXPECT_EQ(r.error(), ConnectorError::refused(c.reason));
    }
  }
}

}  // namespace
}  // namespace vorn::sandbox_connector
