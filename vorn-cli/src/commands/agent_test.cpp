#include "vorn-cli/src/commands/agent.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/env.hpp"

namespace vorn::cli::commands::agent {
namespace {

namespace fs = std::filesystem;

TEST(ConnectorIsResolvable, PathsAreFilesAndBareNamesAreLookedUpOnPath) {
  std::string tmpl = (fs::temp_directory_path() / "vorn-agent-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "cwd" / "tools");
  std::ofstream(dir / "bin" / "vorn-mcp") << "";  // not executable: not tested
  std::ofstream(dir / "cwd" / "tools" / "local-mcp") << "";
  fs::create_directories(dir / "bin" / "a-dir");
  const fs::path old = fs::current_path();
  fs::current_path(dir / "cwd");
  {
    platform::testing::EnvVar path("PATH", (dir / "missing").string() + ":" + (dir / "bin").string());
    EXPECT_TRUE(connector_is_resolvable("vorn-mcp"));
    EXPECT_FALSE(connector_is_resolvable("a-dir"));
    EXPECT_FALSE(connector_is_resolvable("local-mcp"));
    EXPECT_TRUE(connector_is_resolvable("tools/local-mcp"));
    EXPECT_TRUE(connector_is_resolvable("./tools/local-mcp"));
    EXPECT_FALSE(connector_is_resolvable("bin/vorn-mcp"));  // relative to the current directory, not PATH
    EXPECT_TRUE(connector_is_resolvable((dir / "bin" / "vorn-mcp").string()));
    EXPECT_FALSE(connector_is_resolvable(""));
  }
  {
    platform::testing::EnvVar path("PATH", nullptr);
    EXPECT_FALSE(connector_is_resolvable("vorn-mcp"));
  }
  fs::current_path(old);
  fs::remove_all(dir);
}

// Decided on the host of the parsed URL: the user-info or a name that only
// begins like an address decides nothing.
TEST(IsLoopbackRelay, TheParsedHost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},
      {"ws://127.0.0.1", true},
      {"127.1.2.3:80/x", true},
      {"http://0.0.0.0", true},
      {"http://[::1]:3000/", true},
      {"wss://[::1]", true},
      {"http://LOCALHOST", true},  // the parser lowers names, as every resolver does
      {"http://2130706433:3000", true},
      {"http://user@localhost", true},
      {"http://localhost.example", false},
      {"http://localhostx", false},
      {"https://relay.vorn.chat", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1@relay.example:3000", false},
      {"http://127.0.0.1.nip.invalid:3000", false},
      {"http://127.0.0.1:3000@relay.example", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_relay(url), loopback) << url;
}

TEST(AgentTexts, TheRefusalsAsTheyArePrinted) {
  const std::string local = local_relay_refusal("http://localhost:3000");
  EXPECT_EQ(std::count(local.begin(), local.end(), '\n'), 7);
  EXPECT_TRUE(local.starts_with(
      "refusing to provision against a local relay (http://localhost:3000).\n\n  `vorn agent add` mints"));
  const std::string missing = connector_missing_message("vorn-mcp");
  EXPECT_EQ(std::count(missing.begin(), missing.end(), '\n'), 10);
  EXPECT_NE(missing.find("\n    curl -fsSL " + std::string(kConnectorInstallUrl) + " | bash\n"), std::string::npos);
  EXPECT_EQ(parse_platform("codex"), Platform::Codex);
  EXPECT_EQ(parse_platform("Codex"), std::nullopt);
}

}  // namespace
}  // namespace vorn::cli::commands::agent
