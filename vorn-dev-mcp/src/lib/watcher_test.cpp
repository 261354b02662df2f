#include "vorn-dev-mcp/src/lib/watcher.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/testing/process.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/lib/test_env.hpp"

namespace vorn::dev_mcp {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

// The watcher is this program again under the reserved name: a test
// program started so becomes the watcher before any test runs.
const bool kRanAsWatcher = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (auto status = process::run_as_supervisor(static_cast<int>(argv.size()), argv.data(), kSessionWatcher))
    ::_exit(*status);
  return false;
}();

// The directories the server makes are the ones its watcher takes: it
// serves with them, and removes them (the key file with them) once the
// server's end closes, the command's group ended too.
TEST(SessionWatcher, TakesAndRemovesTheServersOwnDirectories) {
  ASSERT_FALSE(kRanAsWatcher);
  auto root = TempDir::create(TempDir::system_temp_dir(), "watcher-test-");
  ASSERT_TRUE(root.has_value());
  auto shim = Shim::install_in(root->path(), "/bin/true", std::nullopt, std::string(64, 'a'), test_support::env_of({}));
  ASSERT_TRUE(shim.has_value()) << shim.error().message();
  auto state = SharedState::create(root->path(), std::move(*shim), test_support::env_of({}), root->path());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  const fs::path shim_dir = (*state)->shim().directory();
  const fs::path session_dir = (*state)->session_directory();
  asio::io_context ctx;
  bool lost = false;
  auto watcher =
      process::Supervisor::launch(ctx.get_executor(), {kSessionWatcher, {shim_dir, session_dir}, [&] { lost = true; }});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().message();
  process::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exec sleep 60"};
  o.supervisor = *watcher;
  auto child = process::Child::spawn(ctx.get_executor(), o);
  o.supervisor.reset();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(child->supervised());
  EXPECT_TRUE((*watcher)->alive());
  const pid_t leader = child->pid();
  const pid_t watcher_pid = (*watcher)->pid();
  watcher->reset();
  EXPECT_TRUE(platform::testing::gone_within(leader, 3s));
  EXPECT_TRUE(platform::testing::reaped_within(watcher_pid, 5s));
  EXPECT_FALSE(fs::exists(shim_dir));
  EXPECT_FALSE(fs::exists(session_dir));
  EXPECT_FALSE(lost);
}

}  // namespace
}  // namespace vorn::dev_mcp
