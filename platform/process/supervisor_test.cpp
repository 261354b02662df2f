#include "platform/process/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process/start.hpp"
#include "platform/process/supervisor_link.hpp"
#include "platform/testing/process.hpp"

namespace vorn::platform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::awaitable;
using async::block_on;

// Before a directory goes: writes "seen" to the file its ".report" names.
void report_removal(const std::filesystem::path& dir) noexcept {
  std::ifstream in(dir / ".report");
  std::string target;
  if (std::getline(in, target)) std::ofstream(target) << "seen";
}

constexpr SupervisorRole kRole{"vorn-process-test (supervisor)", "vorn-process-test-", &report_removal};
// This program again as an owner of a supervisor, for the ways an owner
// can go that a test cannot do to itself.
constexpr std::string_view kOwnerName = "vorn-process-test (owner)";

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The owner: launches a supervisor for the directories it is given, has it
// start `command` (standard error inherited), says "ready", then waits for
// its input to end and goes the way `mode` says: "return" (destructors
// run), "_exit" (none), "wait" (until a signal ends it).
int run_owner(const std::vector<std::string>& args) {
  if (args.size() < 3) return 64;
  const std::string& mode = args[1];
  const std::string& command = args[2];
  asio::io_context ctx;
  SupervisorOptions options{kRole, {}, {}};
  for (std::size_t i = 3; i < args.size(); ++i) options.remove_directories.emplace_back(args[i]);
  auto supervisor = Supervisor::launch(ctx.get_executor(), options);
  if (!supervisor) return 65;
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", command};
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Inherit;
  o.supervisor = *supervisor;
  auto child = Child::spawn(ctx.get_executor(), o);
  if (!child || !child->supervised()) return 66;
  std::printf("ready %d\n", static_cast<int>((*supervisor)->pid()));
  std::fflush(stdout);
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (mode == "_exit") ::_exit(0);
  if (mode == "wait") {
    for (;;) ::pause();
  }
  return 0;
}

const bool kStartedAsHelper = [] {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (auto status = run_as_supervisor(static_cast<int>(argv.size()), argv.data(), kRole)) ::_exit(*status);
  if (!args.empty() && args[0] == kOwnerName) ::_exit(run_owner(args));
  return false;
}();

// This program again, with argv[0] as given (Child::spawn does not set it).
pid_t start_self(std::vector<std::string> args, std::vector<std::string> env, std::array<int, 4> fds) {
  pid_t pid = -1;
  return detail::start_self(std::move(args), std::move(env), fds, detail::Grouping::NewGroup, pid) == 0 ? pid : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pids a command wrote, one a line, once `count` lines are there.
std::vector<pid_t> read_pids(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for(10ms)) {
    pids.clear();
    std::istringstream lines(slurp(file));
    for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::stol(line)));
    if (pids.size() >= count) break;
  }
  return pids;
}

// Polls until the group has no live member, or a bound passes.
bool group_empty_within(pid_t pgid) {
  for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(5ms)) {
    if (live_group_members(pgid).empty()) return true;
  }
  return false;
}

awaitable<std::string> read_all(PipeReader& pipe) {
  std::string text;
  char buf[256];
  for (;;) {
    auto n = co_await pipe.read_some(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) co_return text;
    text.append(buf, *n);
  }
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kStartedAsHelper);
    char pattern[] = "/tmp/vorn-supervisor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // A directory the supervisor may remove, with a file, a folder and a link
  // out of it to `victim_`, which must survive the removal.
  fs::path private_dir(const std::string& name) {
    const fs::path dir = root_ / ("vorn-process-test-" + name);
    fs::create_directories(dir / "sub" / "deeper");
    std::ofstream(dir / ".key") << "secret";
    std::ofstream(dir / "sub" / "deeper" / "out.txt") << "x";
    fs::create_directories(victim_dir());
    std::ofstream(victim_dir() / "keep.txt") << "keep";
    fs::create_directory_symlink(victim_dir(), dir / "sub" / "link");
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  fs::path victim_dir() const { return root_ / "victim"; }

  SpawnOptions shell(std::string command, std::shared_ptr<Supervisor> supervisor) const {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", std::move(command)};
    o.cwd = root_;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    o.supervisor = std::move(supervisor);
    return o;
  }

  std::shared_ptr<Supervisor> launch(std::vector<fs::path> dirs = {}, std::function<void()> on_lost = {}) {
    auto s = Supervisor::launch(ctx_.get_executor(), SupervisorOptions{kRole, std::move(dirs), std::move(on_lost)});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }

  // Runs the event loop until `done` holds, or a bound passes.
  template <class F>
  bool run_until(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      ctx_.restart();
      ctx_.run_for(10ms);
    }
    return done();
  }

  asio::io_context ctx_;
  fs::path root_;
};

// A start waits for the supervisor's answer until its deadline, not a
// fraction of a millisecond short of it: only then does it say that the
// supervisor did not answer in time.
TEST(SupervisorLinkTest, AWaitForAnAnswerLastsToItsDeadline) {
  asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  detail::SupervisorLink link(ctx.get_executor(), fds[0], -1, -1, {});
  link.spawns[1] = detail::PendingSpawn{};
  for (const auto left : {100us, 500us, 999us, 1500us, 2300us}) {
    const auto deadline = std::chrono::steady_clock::now() + left;
    link.pump_until_answered(1, deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline) << left.count() << " us left";
  }
  EXPECT_FALSE(link.spawns[1].answered);
  ::close(fds[1]);
}

// Forks in every way a command can: in its group, a new session, a daemon
// whose parent is gone, and one that ignores SIGTERM in a session of its own;
// writes each pid to `file` (6 in all) and a line to standard error.
std::string forking_command(const fs::path& file) {
  const std::string f = file.string();
  return "sleep 403 & echo $! >> " + f + "; setsid sleep 406 & echo $! >> " + f +
         "; (setsid sh -c 'sleep 408 & echo $! >> " + f +
         "' &); setsid sh -c 'trap \"\" TERM; sleep 410 & echo $! >> " + f + "; echo $$ >> " + f +
         "; wait' & echo err-line >&2; echo $$ >> " + f + "; exec sleep 402";
}

// However the owner goes, everything its supervised command started is gone
// within the bound, the directories with it (not what a link in them points
// to), and the supervisor has exited.
TEST_F(SupervisorTest, HoweverTheOwnerGoesTheWholeTreeAndTheDirectoriesGo) {
  struct Case {
    const char* name;
    const char* mode;
    int signal;     // sent to the owner (0: its input ends)
    bool to_group;  // the signal goes to the owner's whole group
  };
  const Case cases[] = {
      {"returns from main", "return", 0, false}, {"ends without destructors", "_exit", 0, false},
      {"SIGKILL", "wait", SIGKILL, false},       {"SIGKILL of its group", "wait", SIGKILL, true},
      {"SIGTERM", "wait", SIGTERM, false},       {"SIGHUP of its group", "wait", SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = root_ / (std::string("pids-") + c.mode + std::to_string(c.signal) + (c.to_group ? "g" : ""));
    const fs::path a = private_dir(std::string("a-") + std::to_string(&c - cases));
    const fs::path b = private_dir(std::string("b-") + std::to_string(&c - cases));
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t owner = start_self({std::string(kOwnerName), c.mode, forking_command(pids), a.string(), b.string()},
                                   environment_for(SpawnOptions{}), {in[0], out[1], err[1], detail::kLeave});
    ASSERT_GT(owner, 0);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    PipeReader owner_out(ctx_.get_executor(), out[0]);
    PipeReader owner_err(ctx_.get_executor(), err[0]);
    LineReader ready_line(std::move(owner_out), 64);
    auto ready = block_on(ctx_, ready_line.read_line());
    ASSERT_TRUE(ready.has_value() && ready->has_value()) << "the owner did not start";
    ASSERT_TRUE((*ready)->starts_with("ready ")) << **ready;
    const pid_t supervisor = static_cast<pid_t>(std::stol((*ready)->substr(6)));
    const auto started = read_pids(pids, 6);
    ASSERT_EQ(started.size(), 6u) << slurp(pids);
    for (const pid_t pid : started) EXPECT_FALSE(testing::process_gone(pid)) << pid;

    ::close(in[1]);
    if (c.signal != 0) ::kill(c.to_group ? -owner : owner, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    const auto gone_at = std::chrono::steady_clock::now();
    for (const pid_t pid : started) EXPECT_TRUE(testing::gone_within(pid, 2500ms)) << pid;
    EXPECT_TRUE(testing::gone_within(supervisor, 2500ms));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 2500ms);
    EXPECT_EQ(slurp(victim_dir() / "keep.txt"), "keep");
    // The command's standard error was the owner's own.
    EXPECT_NE(block_on(ctx_, read_all(owner_err)).find("err-line"), std::string::npos);
  }
}

TEST_F(SupervisorTest, ChildrenItStartsAreChildrenAsAnyOther) {
  auto s = launch();
  ASSERT_TRUE(s);
  {
    auto o = shell("read line; echo \"out:$line\"; echo err >&2; exit 3", s);
    o.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(ctx_.get_executor(), o);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(child->supervised());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(in && out && err);
    EXPECT_TRUE(block_on(ctx_, in->write_all("hi\n", 5s)).has_value());
    EXPECT_EQ(block_on(ctx_, read_all(*out)), "out:hi\n");
    EXPECT_EQ(block_on(ctx_, read_all(*err)), "err\n");
    auto status = block_on(ctx_, child->wait());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->describe(), "exit status 3");
    // The leader is kept for its group until released.
    EXPECT_TRUE(child->signal_group(0).has_value());
  }
  {
    auto child = Child::spawn(ctx_.get_executor(), shell("kill -9 $$", s));
    ASSERT_TRUE(child.has_value());
    auto status = block_on(ctx_, child->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
  pid_t group = -1;
  {
    auto child = Child::spawn(ctx_.get_executor(), shell("sleep 300 & exec sleep 301", s));
    ASSERT_TRUE(child.has_value());
    group = child->pgid();
    EXPECT_EQ(group, child->pid());
    // A wait cut short leaves the child to a later one.
    auto cut = block_on(ctx_, async::with_timeout(child->wait(), 20ms));
    EXPECT_FALSE(cut.has_value());
    auto ended = block_on(ctx_, child->shutdown(5s));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
  }
  EXPECT_TRUE(group_empty_within(group));
  struct Refused {
    const char* name;
    std::function<void(SpawnOptions&)> change;
    std::string message;
  };
  const Refused refused[] = {
      {"no such program", [](SpawnOptions& o) { o.program = "/nonexistent/program"; },
       "failed to start `/nonexistent/program`: No such file or directory"},
      {"no such directory", [&](SpawnOptions& o) { o.cwd = root_ / "missing"; },
       "failed to start `sh`: No such file or directory"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto o = shell("true", s);
    r.change(o);
    auto failed = Child::spawn(ctx_.get_executor(), o);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_error, ENOENT);
    EXPECT_EQ(failed.error().message(), r.message);
  }
  EXPECT_TRUE(s->alive());
}

// A start from a coroutine waits for the supervisor's answer as a
// coroutine: the thread serves other work meanwhile. Its answers are the
// synchronous start's, and without the supervisor the child is started here.
TEST_F(SupervisorTest, ACoroutineStartLeavesTheThreadFreeWhileItWaits) {
  auto s = launch();
  ASSERT_TRUE(s);
  int ticks = 0;
  std::optional<vorn::Result<Child, ProcessError>> started;
  asio::co_spawn(
      ctx_,
      [&]() -> async::awaitable<void> {
        started.emplace(co_await Child::start(ctx_.get_executor(), shell("exit 4", s)));
      },
      asio::detached);
  asio::co_spawn(
      ctx_,
      [&]() -> async::awaitable<void> {
        for (; ticks < 1000 && !started; ++ticks) (void)co_await async::sleep_for(async::steady_clock(), 1ms);
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return started.has_value(); }));
  EXPECT_GT(ticks, 0);  // the thread ran the ticks while the start waited
  ASSERT_TRUE(started->has_value()) << started->error().message();
  EXPECT_TRUE((*started)->supervised());
  auto status = block_on(ctx_, (*started)->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit status 4");

  auto o = shell("true", s);
  o.program = "/nonexistent/program";
  auto refused = block_on(ctx_, Child::start(ctx_.get_executor(), o));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to start `/nonexistent/program`: No such file or directory");

  ASSERT_EQ(::kill(s->pid(), SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return !s->alive(); }));
  auto here = block_on(ctx_, Child::start(ctx_.get_executor(), shell("exit 0", s)));
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_FALSE(here->supervised());
}

// A child that exits while what it started holds its output: its exit is
// known at once, and the holder, which left the child's group, goes when the
// supervisor does.
TEST_F(SupervisorTest, AGrandchildHoldingThePipeDoesNotHideTheExitAndGoesWithTheSupervisor) {
  auto s = launch();
  ASSERT_TRUE(s);
  const fs::path pid_file = root_ / "holder";
  std::optional<PipeReader> out;
  {
    // The holder writes its pid once it has left the group.
    const std::string f = pid_file.string();
    auto child =
        Child::spawn(ctx_.get_executor(), shell("setsid sh -c 'echo $$ > " + f + "; exec sleep 300' & until [ -s " + f +
                                                    " ]; do sleep 0.01; done; echo started; exit 4",
                                                s));
    ASSERT_TRUE(child.has_value());
    out = child->take_stdout();
    auto status = block_on(ctx_, child->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 4);
  }  // the child's group is killed; the holder is in another
  const auto holder = read_pids(pid_file, 1);
  ASSERT_EQ(holder.size(), 1u);
  EXPECT_FALSE(testing::process_gone(holder[0]));
  const pid_t supervisor = s->pid();
  s.reset();
  EXPECT_EQ(block_on(ctx_, read_all(*out)), "started\n");  // the end of the stream: its holder is gone
  EXPECT_TRUE(testing::gone_within(holder[0], 2500ms));
  EXPECT_TRUE(testing::reaped_within(supervisor, 5s));
}

TEST_F(SupervisorTest, ASupervisorThatDiesFailsTheWaitsAndLaterChildrenStartWithoutIt) {
  int lost = 0;
  auto s = launch({}, [&] { ++lost; });
  ASSERT_TRUE(s);
  auto child = Child::spawn(ctx_.get_executor(), shell("exec sleep 60", s));
  ASSERT_TRUE(child.has_value());
  const pid_t leader = child->pid();
  ASSERT_EQ(::kill(s->pid(), SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return !s->alive(); }));
  EXPECT_EQ(lost, 1);
  auto status = block_on(ctx_, child->wait());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "the supervisor that started it ended");
  EXPECT_TRUE(testing::gone_within(leader));
  auto direct = Child::spawn(ctx_.get_executor(), shell("exit 4", s));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_FALSE(direct->supervised());
  auto direct_status = block_on(ctx_, direct->wait());
  ASSERT_TRUE(direct_status.has_value());
  EXPECT_EQ(direct_status->code, 4);
  s.reset();
  EXPECT_EQ(lost, 1);
}

// Run by hand under its reserved name with a socket in place, the supervisor
// removes nothing it did not make: each of these refuses the run.
TEST_F(SupervisorTest, RefusesEveryDirectoryItsOwnerDidNotMake) {
  const fs::path good = private_dir("good");
  const fs::path open_mode = private_dir("open");
  ::chmod(open_mode.c_str(), 0755);
  const fs::path unprefixed = root_ / "important";
  fs::create_directories(unprefixed);
  ::chmod(unprefixed.c_str(), 0700);
  std::ofstream(unprefixed / "data") << "data";
  const fs::path link = root_ / "vorn-process-test-link";
  fs::create_directory_symlink(unprefixed, link);
  const fs::path file = root_ / "vorn-process-test-file";
  std::ofstream(file) << "file";
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {unprefixed.string(), "its name does not start with \"vorn-process-test-\""},
      {(root_ / "vorn-process-test-").string(), "its name does not start with \"vorn-process-test-\""},
      {good.string() + "/", "its name does not start with \"vorn-process-test-\""},
      {(good / "..").string(), "its name does not start with \"vorn-process-test-\""},
      {open_mode.string(), "its mode is not 0700"},
      {link.string(), "cannot open it as a directory (not a link): Not a directory"},
      {file.string(), "cannot open it as a directory (not a link): Not a directory"},
      {(root_ / "vorn-process-test-missing").string(),
       "cannot open it as a directory (not a link): No such file or directory"},
      {"/vorn-process-test-nowhere/vorn-process-test-x", "cannot open its parent: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // A good directory beside the bad one: nothing at all is removed.
    const pid_t pid = start_self({std::string(kRole.name), good.string(), c.path}, {},
                                 {detail::kDevNull, detail::kDevNull, err[1], sockets[1]});
    ASSERT_GT(pid, 0);
    ::close(sockets[1]);
    ::close(err[1]);
    PipeReader errors(ctx_.get_executor(), err[0]);
    const std::string text = block_on(ctx_, read_all(errors));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(sockets[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(text, std::string(kRole.name) + ": refusing to remove " + c.path + ": " + c.reason +
                        "; nothing was started or removed\n");
    EXPECT_TRUE(fs::exists(good / ".key"));
  }
  EXPECT_EQ(slurp(unprefixed / "data"), "data");
  EXPECT_TRUE(fs::exists(open_mode / ".key"));
  EXPECT_EQ(slurp(file), "file");

  // Launched so, it is lost at once, and the owner starts children itself.
  int lost = 0;
  auto s = launch({good, open_mode}, [&] { ++lost; });
  ASSERT_TRUE(s);
  ASSERT_TRUE(run_until([&] { return !s->alive(); }));
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(fs::exists(good / ".key"));
}

// What is removed is the directory checked at the start: one put in its
// place later, here a link to another folder, is left alone.
TEST_F(SupervisorTest, ADirectorySwappedAfterTheCheckIsNotFollowed) {
  const fs::path dir = private_dir("swapped");
  const fs::path report = root_ / "report";
  std::ofstream(dir / ".report") << report.string() << "\n";
  auto s = launch({dir});
  ASSERT_TRUE(s);
  // Serving, so the directories are held.
  auto probe = Child::spawn(ctx_.get_executor(), shell("exit 0", s));
  ASSERT_TRUE(probe.has_value() && probe->supervised());
  ASSERT_TRUE(block_on(ctx_, probe->wait()).has_value());
  const fs::path moved = root_ / "moved";
  fs::rename(dir, moved);
  fs::create_directory_symlink(victim_dir(), dir);
  const pid_t supervisor = s->pid();
  s.reset();
  EXPECT_TRUE(testing::reaped_within(supervisor, 5s));
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_EQ(slurp(victim_dir() / "keep.txt"), "keep");
  // The directory it held was seen first, then emptied where it went, and
  // kept its new name.
  EXPECT_EQ(slurp(report), "seen");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(fs::is_empty(moved));
}

}  // namespace
}  // namespace vorn::platform::process
