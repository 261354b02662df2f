#include "vorn-dev-mcp/src/lib/watcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/async/block_on.hpp"
#include "platform/testing/process.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"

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
  if (started_as_watcher(static_cast<int>(argv.size()), argv.data()))
    ::_exit(run_session_watcher(static_cast<int>(argv.size()), argv.data()));
  return false;
}();

std::string watcher_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pids a command wrote, one a line, once `count` lines are there.
std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(10ms)) {
    pids.clear();
    std::istringstream lines(watcher_slurp(file));
    for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::stol(line)));
    if (pids.size() >= count) break;
  }
  return pids;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kRanAsWatcher);
    auto dir = TempDir::create(TempDir::system_temp_dir(), "watcher-test-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    shim_ = root_->path() / "shim";
    session_ = root_->path() / "session";
    fs::create_directories(shim_);
    fs::create_directories(session_ / "artifacts");
    std::ofstream(shim_ / ".nostr-key") << "key";
  }

  process::SpawnOptions shell(std::string command) const {
    process::SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", std::move(command)};
    o.cwd = root_->path();
    o.stdin_mode = process::Stdio::Null;
    o.stdout_mode = process::Stdio::Pipe;
    o.stderr_mode = process::Stdio::Pipe;
    return o;
  }

  std::shared_ptr<SessionWatcher> launch() {
    auto w = SessionWatcher::launch(ctx_.get_executor(), {shim_, session_});
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? *w : nullptr;
  }

  WatchedChild spawn(SessionWatcher& w, std::string command) {
    auto child = platform::async::block_on(ctx_, w.spawn(shell(std::move(command))));
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    return std::move(*child);
  }

  // Runs the event loop until `done` holds, or a bound passes.
  template <class F>
  bool run_until(F done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      ctx_.restart();
      ctx_.run_for(10ms);
    }
    return done();
  }

  asio::io_context ctx_;
  std::optional<TempDir> root_;
  fs::path shim_, session_;
};

TEST_F(WatcherTest, TheServerGoingEndsEveryProcessTheCommandsStartedAndRemovesTheDirectories) {
  auto w = launch();
  ASSERT_TRUE(w);
  const pid_t watcher = w->pid();
  const fs::path pids = root_->path() / "pids";
  // In the command's group, in a session of its own, a daemon whose parent
  // is gone, and the command itself.
  WatchedChild child = spawn(*w, "sleep 403 & echo $! >> " + pids.string() + "; setsid sleep 406 & echo $! >> " +
                                     pids.string() + "; (setsid sh -c 'sleep 408 & echo $! >> " + pids.string() +
                                     "' &); echo $$ >> " + pids.string() + "; exec sleep 402");
  const auto started = read_pids(pids, 4);
  ASSERT_EQ(started.size(), 4u) << watcher_slurp(pids);
  for (const pid_t pid : started) EXPECT_FALSE(platform::testing::process_gone(pid)) << pid;
  // The server's end closes as it would when the server dies, the handle of
  // the command still held.
  w.reset();
  for (const pid_t pid : started) EXPECT_TRUE(platform::testing::gone_within(pid, 3s)) << pid;
  for (int i = 0; i < 300 && (fs::exists(shim_) || fs::exists(session_)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(shim_));
  EXPECT_FALSE(fs::exists(session_));
  EXPECT_TRUE(platform::testing::gone_within(watcher, 3s));
}

TEST_F(WatcherTest, ExitStatusesOutputAndStartFailuresComeBackAsFromAChildOfOurOwn) {
  auto w = launch();
  ASSERT_TRUE(w);
  {
    WatchedChild child = spawn(*w, "echo out; echo err >&2; exit 3");
    auto out = child.take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string text;
    platform::async::block_on(ctx_, [&]() -> platform::async::awaitable<void> {
      char buf[64];
      for (;;) {
        auto n = co_await out->read_some(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) co_return;
        text.append(buf, *n);
      }
    }());
    EXPECT_EQ(text, "out\n");
    auto status = platform::async::block_on(ctx_, child.wait());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->code, 3);
    // The leader is kept for its group until released: the group can still
    // be signalled.
    EXPECT_TRUE(child.signal_group(0).has_value());
  }
  {
    WatchedChild child = spawn(*w, "kill -9 $$");
    auto status = platform::async::block_on(ctx_, child.wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
  {
    WatchedChild child = spawn(*w, "exec sleep 60");
    auto ended = platform::async::block_on(ctx_, child.shutdown(5s));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
    EXPECT_TRUE(platform::testing::gone_within(child.pid()));
  }
  auto missing = shell("true");
  missing.program = "/nonexistent/program";
  auto failed = platform::async::block_on(ctx_, w->spawn(missing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, ENOENT);
  EXPECT_EQ(failed.error().message(), "failed to start `/nonexistent/program`: No such file or directory");
  auto nowhere = shell("true");
  nowhere.cwd = root_->path() / "missing";
  failed = platform::async::block_on(ctx_, w->spawn(nowhere));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, ENOENT);
  EXPECT_TRUE(w->alive());
}

TEST_F(WatcherTest, AWatcherThatDiesFailsTheWaitsAndLaterCommandsStartWithoutIt) {
  auto w = launch();
  ASSERT_TRUE(w);
  WatchedChild child = spawn(*w, "exec sleep 60");
  const pid_t leader = child.pid();
  ASSERT_EQ(::kill(w->pid(), SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return !w->alive(); }));
  auto status = platform::async::block_on(ctx_, child.wait());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "the session watcher ended");
  EXPECT_TRUE(platform::testing::gone_within(leader));
  auto direct = platform::async::block_on(ctx_, start_command(w.get(), shell("exit 4")));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  auto direct_status = platform::async::block_on(ctx_, direct->wait());
  ASSERT_TRUE(direct_status.has_value());
  EXPECT_EQ(direct_status->code, 4);
}

}  // namespace
}  // namespace vorn::dev_mcp
