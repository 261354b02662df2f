#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/async/block_on.hpp"
#include "platform/process/start.hpp"

extern char** environ;

namespace vorn::platform::process {
namespace {

using namespace std::chrono_literals;
using async::awaitable;
using async::block_on;

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  return o;
}

// Polls /proc until the group has no live member; the kernel finishes a
// SIGKILL on its own time, so this waits on the OS, not on a clock of ours.
bool group_gone(pid_t pgid, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (live_group_members(pgid).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

awaitable<std::vector<std::string>> all_lines(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto line = co_await r.read_line();
    if (!line) {
      out.push_back("<error: " + line.error().message() + ">");
      continue;
    }
    if (!*line) break;
    out.push_back(std::move(**line));
  }
  co_return out;
}

// Dying with us or not: the same environment, directory, pipes and group
// either way.
// Started through the dynamic loader, the program starts itself again
// through the loader, with its file and the name it gives the new start.
TEST(StartSelf, ThroughTheLoaderTheLoaderRunsTheProgramFile) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> program;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"watcher", "a", "--b"}, std::nullopt, {"watcher", "a", "--b"}},
      {{"watcher", "a", "--b"},
       "/opt/vorn/bin/vorn-acp",
       {"ld.so", "--argv0", "watcher", "/opt/vorn/bin/vorn-acp", "a", "--b"}},
      // An argument that looks like one of the loader's own options is
      // the program's: it comes after the program's file.
      {{"watcher", "--argv0", "x"}, "/p", {"ld.so", "--argv0", "watcher", "/p", "--argv0", "x"}},
      {{}, "/p", {"ld.so", "--argv0", "/p", "/p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::self_start_argv(c.args, c.program), c.want);
  // Started directly, /proc/self/exe is this program.
  EXPECT_EQ(detail::loaded_through_loader(), std::nullopt);
}

TEST(Child, RunsWithEnvironmentDirectoryAndPipes) {
  for (const bool die_with_parent : {false, true}) {
    SCOPED_TRACE(die_with_parent ? "dies with its parent" : "lives on");
    asio::io_context ctx;
    setenv("VORN_PROCESS_TEST_DROP", "gone", 1);
    setenv("VORN_PROCESS_TEST_KEEP", "kept", 1);
    auto dir = std::filesystem::temp_directory_path();
    auto o = shell(
        "echo \"$FOO|${VORN_PROCESS_TEST_DROP-unset}|$VORN_PROCESS_TEST_KEEP\"; pwd; "
        "read x; echo \"got:$x\"; echo \"pg:$(cut -d' ' -f5 /proc/$$/stat)\"");
    o.set_env = {{"FOO", "first"}, {"FOO", "bar"}};
    o.unset_env = {"VORN_PROCESS_TEST_DROP"};
    o.cwd = dir;
    o.die_with_parent = die_with_parent;
    auto child = Child::spawn(ctx.get_executor(), o);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto in = child->take_stdin();
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(child->take_stdin().has_value());
    LineReader lines(std::move(*child->take_stdout()), 1024);
    auto got = block_on(ctx, [&]() -> awaitable<std::vector<std::string>> {
      auto w = co_await in->write_all("hello\n", 1s);
      EXPECT_TRUE(w.has_value());
      co_return co_await all_lines(lines);
    }());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "bar|unset|kept");
    EXPECT_EQ(std::filesystem::canonical(got[1]), std::filesystem::canonical(dir));
    EXPECT_EQ(got[2], "got:hello");
    EXPECT_EQ(got[3], "pg:" + std::to_string(child->pid()));  // leads its own group
    auto status = block_on(ctx, child->wait());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    EXPECT_EQ(status->describe(), "exit status 0");
  }
}

// The death signal is tied to the thread that started the child: a child
// started from a thread that has ended is killed; without the option it
// lives on until its owner ends it.
TEST(Child, AChildThatDiesWithItsParentEndsWithTheStartingThread) {
  for (const bool die_with_parent : {true, false}) {
    SCOPED_TRACE(die_with_parent ? "dies with its parent" : "lives on");
    asio::io_context ctx;
    std::optional<Child> child;
    std::thread starter([&] {
      SpawnOptions o = shell("exec sleep 30");
      o.stdin_mode = Stdio::Null;
      o.die_with_parent = die_with_parent;
      auto started = Child::spawn(ctx.get_executor(), o);
      if (started) child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child.has_value());
    if (die_with_parent) {
      auto status = block_on(ctx, child->wait());
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->signal, SIGKILL);
    } else {
      std::this_thread::sleep_for(100ms);
      auto now = child->try_wait();
      ASSERT_TRUE(now.has_value());
      EXPECT_FALSE(now->has_value()) << "still running";
    }
    const pid_t pgid = child->pgid();
    child.reset();
    EXPECT_TRUE(group_gone(pgid));
  }

  asio::io_context ctx;
  SpawnOptions missing;
  missing.program = "vorn-no-such-program-here";
  missing.die_with_parent = true;
  auto failed = Child::spawn(ctx.get_executor(), missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to start `vorn-no-such-program-here`: No such file or directory");
}

// Kept in our group (a program standing in for another), the child is
// signalled alone: our group is not.
TEST(Child, AChildInOurGroupIsSignalledAlone) {
  asio::io_context ctx;
  auto o = shell("echo \"pg:$(cut -d' ' -f5 /proc/$$/stat)\"; exec sleep 30");
  o.stdin_mode = Stdio::Null;
  o.own_group = false;
  auto child = Child::spawn(ctx.get_executor(), o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->pgid(), -1);
  LineReader lines(std::move(*child->take_stdout()), 64);
  auto line = block_on(ctx, lines.read_line());
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(**line, "pg:" + std::to_string(::getpgrp()));
  ASSERT_TRUE(child->signal_group(SIGTERM).has_value());
  auto status = block_on(ctx, child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Child, ClearedEnvironmentHoldsOnlyWhatWasSet) {
  asio::io_context ctx;
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.clear_environment = true;
  o.set_env = {{"ONLY", "1"}};
  o.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(ctx.get_executor(), o);
  ASSERT_TRUE(child.has_value());
  LineReader lines(std::move(*child->take_stdout()), 1024);
  EXPECT_THAT(block_on(ctx, all_lines(lines)), ::testing::ElementsAre("ONLY=1"));
}

TEST(Child, StartFailureNamesTheProgram) {
  asio::io_context ctx;
  SpawnOptions o;
  o.program = "vorn-no-such-program-here";
  auto child = Child::spawn(ctx.get_executor(), o);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(child.error().message(), "failed to start `vorn-no-such-program-here`: No such file or directory");
}

TEST(Child, ExitStatuses) {
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal 15 (Terminated)"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    auto child = Child::spawn(ctx.get_executor(), shell(c.script));
    ASSERT_TRUE(child.has_value());
    auto st = block_on(ctx, child->wait());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->describe(), c.text) << c.script;
    // The status stays readable; the leader is not reaped behind our back.
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->describe(), c.text);
  }
}

// A wait for at most `limit`: the status, or nothing when the time ran out
// first and the wait was cancelled.
awaitable<std::optional<ExitStatus>> wait_within(Child& child, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  auto& status = std::get<0>(first);
  if (!status) co_return std::nullopt;
  co_return *status;
}

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits that something else cuts short (the agent's output came first, as
// it mostly does) leave nothing behind that a later exit is lost in: the
// next wait sees the exit whenever it came, also while no wait was pending
// and the loop went on with other work.
TEST(Child, WaitsCutShortStillSeeTheExit) {
  enum class Exit { DuringAWait, BetweenWaits, BeforeTheFirstWait };
  for (const Exit when : {Exit::DuringAWait, Exit::BetweenWaits, Exit::BeforeTheFirstWait}) {
    SCOPED_TRACE(static_cast<int>(when));
    asio::io_context ctx;
    // Exits once its standard input is closed.
    auto child = Child::spawn(ctx.get_executor(), shell("read line; exit 3"));
    ASSERT_TRUE(child.has_value());
    auto input = child->take_stdin();
    ASSERT_TRUE(input.has_value());
    const auto started = std::chrono::steady_clock::now();
    auto run = [&]() -> awaitable<std::optional<ExitStatus>> {
      if (when != Exit::BeforeTheFirstWait) {
        for (int i = 0; i < 3; ++i) {
          if (co_await wait_within(*child, 10ms)) co_return std::nullopt;
        }
      }
      if (when == Exit::DuringAWait) {
        asio::post(ctx, [&] { input.reset(); });
      } else {
        input.reset();
        co_await pause(200ms);
      }
      co_return co_await wait_within(*child, 10s);
    };
    auto status = block_on(ctx, run());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->describe(), "exit status 3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(Child, WaitLeavesOtherChildrenAlone) {
  asio::io_context ctx;
  // A child someone else in the process started, outside this library.
  pid_t other = -1;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
  ASSERT_EQ(posix_spawnp(&other, "sh", nullptr, nullptr, argv, environ), 0);
  auto child = Child::spawn(ctx.get_executor(), shell("sleep 0.05; exit 0"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(block_on(ctx, child->wait()).has_value());
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Child, ShutdownKillsTheWholeGroupWithGrandchildren) {
  asio::io_context ctx;
  // The grandchild ignores SIGTERM and outlives its parent's wait.
  auto child = Child::spawn(ctx.get_executor(), shell("trap '' TERM; sleep 300 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  LineReader lines(std::move(*child->take_stdout()), 64);
  auto grandchild_line = block_on(ctx, lines.read_line());
  ASSERT_TRUE(grandchild_line.has_value() && grandchild_line->has_value());
  const pid_t grandchild = std::stoi(**grandchild_line);
  const pid_t pgid = child->pgid();
  EXPECT_THAT(live_group_members(pgid), ::testing::Contains(grandchild));
  auto done = block_on(ctx, child->shutdown(5s));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  EXPECT_TRUE(group_gone(pgid));
}

// Polls until the leader is reaped: no child of ours has its pid any more.
bool reaped(pid_t leader, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Child, DroppingTheOwnerKillsAndReapsTheGroup) {
  // Dropped with no wait made, and after a wait cut short: the exit watch it
  // leaves shares the exit descriptor, which the reactor made non-blocking.
  // The leader is a program of many threads (node, as the agents are), which
  // is still ending them when it is dropped: it is reaped once it is done.
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "after a wait" : "no wait");
    asio::io_context ctx;
    SpawnOptions options;
    options.program = "node";
    options.args = {"-e",
                    "require('child_process').spawn('sleep', ['300']); console.log('up'); setInterval(() => {}, 1000)"};
    options.stdout_mode = Stdio::Pipe;
    pid_t pgid = -1;
    pid_t leader = -1;
    {
      auto child = Child::spawn(ctx.get_executor(), options);
      ASSERT_TRUE(child.has_value());
      pgid = child->pgid();
      leader = child->pid();
      LineReader lines(std::move(*child->take_stdout()), 64);
      auto up = block_on(ctx, lines.read_line());
      ASSERT_TRUE(up.has_value() && up->has_value());
      if (waited) EXPECT_FALSE(block_on(ctx, wait_within(*child, 1ms)));
    }
    EXPECT_TRUE(group_gone(pgid));
    // Reaped, not left as a zombie: the pid no longer names our child.
    if (!reaped(leader)) {
      ADD_FAILURE() << "the leader was left a zombie";
      (void)waitpid(leader, nullptr, 0);
    }
  }
}

TEST(Child, AbortedOwningTaskKillsTheGroup) {
  pid_t pgid = -1;
  {
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto child = Child::spawn(co_await asio::this_coro::executor, shell("sleep 300 & sleep 300"));
          if (!child) co_return;
          pgid = child->pgid();
          LineReader lines(std::move(*child->take_stdout()), 64);
          (void)co_await lines.read_line();  // never answered
          ended = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ctx.run_for(50ms);
    ASSERT_GT(pgid, 0);
    EXPECT_FALSE(live_group_members(pgid).empty());
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run_for(50ms);
    EXPECT_TRUE(ended);  // the read saw the abort and the frame unwound
  }
  EXPECT_TRUE(group_gone(pgid));

  // A task whose frame is destroyed without ever resuming (its io_context
  // goes away) is cleaned up the same way.
  pid_t pgid2 = -1;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto child = Child::spawn(co_await asio::this_coro::executor, shell("sleep 300"));
          if (!child) co_return;
          pgid2 = child->pgid();
          (void)co_await child->wait();
        },
        asio::detached);
    ctx.run_for(50ms);
    ASSERT_GT(pgid2, 0);
  }
  EXPECT_TRUE(group_gone(pgid2));
}

struct LineCase {
  const char* name;
  std::string input;
  std::size_t limit;
  std::vector<std::string> lines;
};

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, SplitsAndLimits) {
  const auto& c = GetParam();
  asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Written from a thread in small pieces so lines cross read boundaries.
  std::thread writer([&] {
    int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK);
    for (std::size_t off = 0; off < c.input.size(); off += 7) {
      auto n = std::min<std::size_t>(7, c.input.size() - off);
      if (write(fds[1], c.input.data() + off, n) < 0) break;
    }
    close(fds[1]);
  });
  LineReader reader(PipeReader(ctx.get_executor(), fds[0]), c.limit);
  auto got = block_on(ctx, all_lines(reader));
  writer.join();
  EXPECT_EQ(got, c.lines) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineReaderTest,
                         ::testing::Values(LineCase{"plain", "a\nbb\n\nccc\n", 10, {"a", "bb", "", "ccc"}},
                                           LineCase{"carriage return kept", "a\r\nb\n", 10, {"a\r", "b"}},
                                           LineCase{"last line without feed", "a\nrest", 10, {"a", "rest"}},
                                           LineCase{"exactly the limit", "12345\n1\n", 5, {"12345", "1"}},
                                           LineCase{"one over the limit, next line intact",
                                                    "123456\nok\n",
                                                    5,
                                                    {"<error: line exceeds 5 bytes>", "ok"}},
                                           LineCase{"long line across many reads",
                                                    std::string(100, 'x') + "\n{\"a\":1}\n",
                                                    10,
                                                    {"<error: line exceeds 10 bytes>", "{\"a\":1}"}},
                                           LineCase{"over-long at the end of the stream",
                                                    "ok\n" + std::string(50, 'y'),
                                                    10,
                                                    {"ok", "<error: line exceeds 10 bytes>"}}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(PipeWriter, TimeoutAfterPartOfAMessageBreaksTheWriter) {
  const std::string big(1 << 20, 'x');
  // One piece, and a message in pieces as the ACP peer writes it (its text,
  // then the newline), which stalls inside the first.
  const std::vector<std::vector<std::string_view>> messages = {{big}, {"{", big, "}", "\n"}};
  for (const auto& pieces : messages) {
    SCOPED_TRACE(pieces.size());
    asio::io_context ctx;
    // The child never reads: the pipe fills and the write stalls part-way.
    auto child = Child::spawn(ctx.get_executor(), shell("sleep 300"));
    ASSERT_TRUE(child.has_value());
    auto in = std::move(*child->take_stdin());
    auto first = block_on(ctx, in.write_all(std::span<const std::string_view>(pieces), 30ms));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, ProcessError::Kind::TimedOut);
    EXPECT_EQ(first.error().message(), "write timed out after 30 ms");
    EXPECT_TRUE(in.is_broken());
    auto second = block_on(ctx, in.write_all("{}\n", 1s));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, ProcessError::Kind::Broken);
  }
}

TEST(PipeWriter, TimeoutBeforeAnyByteLeavesTheWriterUsable) {
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), shell("sleep 300"));
  ASSERT_TRUE(child.has_value());
  auto in = std::move(*child->take_stdin());
  // Fill the pipe exactly, then a write finds no room at all.
  std::string fill(65536, 'x');
  ASSERT_TRUE(block_on(ctx, in.write_all(fill, 1s)).has_value());
  auto stalled = block_on(ctx, in.write_all("{}\n", 20ms));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ProcessError::Kind::TimedOut);
  EXPECT_FALSE(in.is_broken());
}

TEST(PipeWriter, PiecesArriveWholeAndInOrderAcrossPartialWrites) {
  asio::io_context ctx;
  const auto out = std::filesystem::temp_directory_path() / ("vorn-pieces-" + std::to_string(::getpid()));
  SpawnOptions o = shell("cat > \"$OUT\"");
  o.set_env.emplace_back("OUT", out.string());
  auto child = Child::spawn(ctx.get_executor(), o);
  ASSERT_TRUE(child.has_value());
  auto in = std::move(*child->take_stdin());
  // More than a pipe holds, with piece boundaries that a partial write
  // crosses and empty pieces among them.
  const std::string a(70000, 'a');
  const std::string b(100001, 'b');
  const std::string_view pieces[] = {"", a, "", "\n", b, "c"};
  ASSERT_TRUE(block_on(ctx, in.write_all(std::span<const std::string_view>(pieces), 10s)).has_value());
  in.close();
  auto status = block_on(ctx, child->wait());
  ASSERT_TRUE(status.has_value());
  std::ifstream file(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  EXPECT_EQ(got.size(), a.size() + 1 + b.size() + 1);
  EXPECT_TRUE(got == a + "\n" + b + "c");
}

TEST(PipeWriter, ClosedReaderGivesAnIoError) {
  asio::io_context ctx;
  auto o = shell("exec 0<&-; exit 0");
  auto child = Child::spawn(ctx.get_executor(), o);
  ASSERT_TRUE(child.has_value());
  auto in = std::move(*child->take_stdin());
  ASSERT_TRUE(block_on(ctx, child->wait()).has_value());
  auto w = block_on(ctx, in.write_all("{}\n", 1s));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, ProcessError::Kind::Io);
  EXPECT_EQ(w.error().os_error, EPIPE);
  EXPECT_FALSE(in.is_broken());
}

TEST(RunCollect, OutputStatusLimitAndStartFailure) {
  auto whole = run_collect(shell("printf 'a\\nb'; echo err >&2; exit 3"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->out, "a\nb");
  EXPECT_EQ(whole->status.code, 3);
  EXPECT_FALSE(whole->over_limit);

  // One byte more than the caller accepts: the child is stopped, not waited for.
  auto endless = run_collect(shell("yes"), 10);
  ASSERT_TRUE(endless.has_value()) << endless.error().message();
  EXPECT_TRUE(endless->over_limit);
  EXPECT_EQ(endless->out, "y\ny\ny\ny\ny\n");

  auto exact = run_collect(shell("printf 1234"), 5);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->over_limit);
  EXPECT_EQ(exact->out, "1234");

  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto failed = run_collect(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stage, CollectError::Stage::Start);
}

TEST(RunCapture, FeedsInputAndCollectsBothStreams) {
  auto echoed = run_capture(shell("cat; echo err >&2; exit 4"), "line one\nline two");
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->out, "line one\nline two");
  EXPECT_EQ(echoed->err, "err\n");
  EXPECT_EQ(echoed->status.code, 4);

  // Both output streams fill far past a pipe's buffer before the child
  // reads a byte of its input: nothing stalls.
  const std::string big(300000, 'x');
  auto busy = run_capture(
      shell("head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; wc -c"), big);
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(busy->out.size(), 300000u + std::string("300000\n").size());
  EXPECT_EQ(busy->err.size(), 300000u);

  auto killed = run_capture(shell("kill -TERM $$"), "");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status.signal, SIGTERM);
  EXPECT_FALSE(killed->status.core_dumped);
}

TEST(RunCapture, InputRefusedOrProgramMissing) {
  // The child closes its input and lingers: the write fails and the child is
  // ended instead of waited for.
  const std::string big(1 << 20, 'x');
  auto refused = run_capture(shell("exec 0<&-; sleep 30"), big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, CaptureError::Stage::Write);
  EXPECT_EQ(refused.error().error.os_error, EPIPE);

  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto failed = run_capture(missing, "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stage, CaptureError::Stage::Start);
}

// A limit bounds the whole run: a child that finishes within it is read as
// without one; one that never ends, or leaves a process of its group holding
// its output, has its group killed at the limit. A process that left the
// group while holding the pipe does not hold the run past it either.
TEST(RunCapture, ALimitEndsAChildThatDoesNotFinish) {
  auto quick = run_capture(shell("cat; exit 2"), "in", 5s);
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  EXPECT_EQ(quick->out, "in");
  EXPECT_EQ(quick->status.code, 2);

  const auto pidfile = std::filesystem::temp_directory_path() / ("vorn-capture-" + std::to_string(::getpid()) + ".pid");
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"never exits", "exec sleep 30"},
      {"ignores the signals it can", "trap '' TERM INT HUP; while :; do sleep 1; done"},
      {"a grandchild holds its output", "sleep 30 & echo started; exit 0"},
      {"an escaped grandchild holds its output",
       "setsid sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 30' & exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto late = run_capture(shell(c.script), "", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().stage, CaptureError::Stage::Wait);
    EXPECT_EQ(late.error().error.kind, ProcessError::Kind::TimedOut);
    EXPECT_EQ(late.error().message(), "still running after 300 ms, so its process group was killed");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  // The escaped one is this test's to end.
  std::ifstream in(pidfile);
  pid_t escaped = 0;
  ASSERT_TRUE(in >> escaped);
  ::kill(escaped, SIGKILL);
  std::filesystem::remove(pidfile);
}

// While the child runs, the caller is called about once a second (to tell
// its user what it waits for), with a limit or without; a child that ends
// at once is not held up for a tick.
TEST(RunCapture, CallsTheCallerBackWhileTheChildRuns) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "with a limit" : "without a limit");
    int ticks = 0;
    const auto limit = limited ? std::optional<std::chrono::steady_clock::duration>(30s) : std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    auto slow = run_capture(shell("sleep 2.5; echo done"), "", limit, [&] { ++ticks; });
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(slow.has_value()) << slow.error().message();
    EXPECT_EQ(slow->out, "done\n");
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, took.count());
  }
  int ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  auto quick = run_capture(shell("exit 0"), "", std::nullopt, [&] { ++ticks; });
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(quick.has_value());
  EXPECT_LE(ticks, took.count());
}

}  // namespace
}  // namespace vorn::platform::process
