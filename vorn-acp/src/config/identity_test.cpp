/*
 * Checks the identity defaults and session titles against literal inputs and results. The two
 * table tests run each row through one function and print the command on a mismatch, so a new case
 * only needs a new row. The codex test also reads the log through a platform::log::Capture,
 * because its refusals return the same empty optional and differ only in what they log. The title
 * tests sit around the 80-character limit, where counting, cutting and trimming interact.
 */
#include "vorn-acp/src/config/identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace vorn::acp::config {
namespace {

using Args = std::vector<std::string>;

TEST(AgentIdentity, CommandsNormaliseToTheirIdentity) {
  // Rows cover both separators, a trailing slash, upper case, the three suffixes, and inputs that
  // reduce to an empty identity.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/bin/Codex-ACP", "codex-acp"},
      {"C:\\Program Files\\Claude_Code.exe", "claude-code"},
      {"  ferlin  ", "ferlin"},
      {"/opt/agents/", "agents"},
      {"TOOL.EXE", "tool"},
      {"run.cmd", "run"},
      {"x.bat", "x"},
      {".exe", ""},
      {"my agent", "my-agent"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [command, identity] : cases) {
    EXPECT_EQ(normalize_agent_command_identity(command), identity) << command;
  }
}

TEST(AgentIdentity, ArgumentsFollowTheIdentity) {
  struct Case {
    const char* command;
    Args given;
    Args expected;
  };
  // The ferlin rows show blanks being dropped before the default is chosen: {" ", ""} counts as no
  // arguments and becomes {"acp"}. For the adapters "acp" vanishes only when it stands alone, so
  // {"acp", "--other"} stays whole.
  const Case cases[] = {
      {"ferlin", {"acp"}, {"acp"}},
      {"ferlin", {}, {"acp"}},
      {"ferlin", {" ", ""}, {"acp"}},
      {"ferlin", {"--x"}, {"--x"}},
      {"/bin/codex-acp", {"acp"}, {}},
      {"/bin/codex-acp", {"ACP"}, {}},
      {"codex", {}, {}},
      {"/bin/codex-acp", {"--other"}, {"--other"}},
      {"/bin/codex-acp", {"acp", "--other"}, {"acp", "--other"}},
      {"claude-agent-acp", {" acp "}, {}},
      {"vorn-agent", {"acp"}, {}},
      {"unknown-agent", {" a ", "", "b"}, {"a", "b"}},
      {"unknown-agent", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_agent_args(c.command, c.given), c.expected) << c.command;
  }
}

TEST(AgentIdentity, HermesGetsItsEnvironmentPair) {
  for (const char* c : {"hermes", "/opt/hermes-acp", "Hermes_Agent"}) {
    const auto env = default_agent_env(c);
    ASSERT_EQ(env.size(), 1u) << c;
    EXPECT_EQ(env[0], (EnvPair{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}));
  }
  EXPECT_TRUE(default_agent_env("ferlin").empty());
}

TEST(AgentIdentity, CodexNetworkAccessNeedsARelayHost) {
  platform::log::Capture cap;
  const auto pair = codex_network_env("/bin/codex", "wss://relay.example.com/ws");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "CODEX_CONFIG");
  EXPECT_EQ(pair->second, "{\"sandbox_workspace_write\":{\"network_access\":true}}");
  EXPECT_EQ(cap.find("injecting CODEX_CONFIG network_access for relay host").at(0).field("host"), "relay.example.com");

  EXPECT_FALSE(codex_network_env("codex-acp", "unix:/run/relay.sock"));
  const auto no_host = cap.find("codex network config: no host in relay URL — skipping injection");
  ASSERT_EQ(no_host.size(), 1u);
  EXPECT_EQ(no_host[0].level, platform::log::Level::warn);
  EXPECT_EQ(no_host[0].field("relay_url"), "unix:/run/relay.sock");

  EXPECT_FALSE(codex_network_env("codex", "not a url"));
  const auto bad = cap.find("codex network config: failed to parse relay URL — skipping injection");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].field("error"));

  // Emptied so that the last check sees just what the ferlin call logs, which must be nothing.
  cap.clear();
  EXPECT_FALSE(codex_network_env("ferlin", "not a url"));  // not even parsed
  EXPECT_TRUE(cap.records().empty());
}

TEST(SessionTitle, IsCleanedAndBounded) {
  EXPECT_EQ(sanitize_session_title("   "), std::nullopt);
  EXPECT_EQ(sanitize_session_title("a\tb\nc"), "a b c");
  EXPECT_EQ(sanitize_session_title("x\x01y \x7f"), "xy");
  // U+0085 is also in the control range that the cleaning removes; it becomes a blank because
  // splitting runs first, otherwise the result would be "ab".
  EXPECT_EQ(sanitize_session_title("a\u0085b"), "a b");  // NEL is white space
  EXPECT_EQ(sanitize_session_title(std::string(100, 'a')), std::string(80, 'a'));
  // The cut counts characters, not bytes, and leaves no trailing blank.
  EXPECT_EQ(sanitize_session_title(std::string(79, 'a') + " b"), std::string(79, 'a'));
  const std::string accented = "é" + std::string(89, 'x');  // 90 characters, 91 bytes
  EXPECT_EQ(sanitize_session_title(accented), "é" + std::string(79, 'x'));
}

TEST(SessionTitle, ChannelNameTakesTheRoomLeft) {
  const std::string t70(70, 't');
  const std::string t76(76, 't');
  EXPECT_EQ(compose_session_title(t76, "general"), t76);  // no room left
  // 70 characters plus the 4 of the separator leave 6, the length of "genera".
  EXPECT_EQ(compose_session_title(t70, "generalist"), t70 + " · #genera");
  EXPECT_EQ(compose_session_title("Work", std::nullopt), "Work");
  EXPECT_EQ(compose_session_title("Work", " \t "), "Work");  // nothing left of the name
  EXPECT_EQ(compose_session_title("Work", "dev  ops"), "Work · #dev ops");
  EXPECT_EQ(compose_session_title(t70 + "12345", "abc  d"), t70 + "12345 · #a");
  // 74 + 4 leaves 2 characters; the cut gives "a " and the trim takes the blank.
  EXPECT_EQ(compose_session_title(std::string(74, 't'), "a b"), std::string(74, 't') + " · #a");  // no trailing blank
  // A title already over the limit comes back whole: the function shortens the channel name, never
  // the title.
  EXPECT_EQ(compose_session_title(std::string(90, 't'), "x"), std::string(90, 't'));
}

}  // namespace
}  // namespace vorn::acp::config
