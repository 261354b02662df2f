/*
 * Runs real shell commands through the tool and checks the answer as a client sees it, together
 * with what is left on disk and among the processes. The fixture builds a fresh session in a
 * temporary directory for each test. Its call helper drives one run to its end on a private event
 * loop, and result parses the JSON text of a command that ran. A derived fixture skips the
 * processes and passes bytes straight to the output formatter. Tests that check for killed
 * processes have the command write a pid to a file, then poll until that pid is gone.
 */
#include "vorn-dev-mcp/src/shell/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/process.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/lib/test_env.hpp"

namespace vorn::dev_mcp::shell {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;
using namespace std::chrono_literals;

// Gives an empty string for a file that cannot be opened, so the polling loops treat a missing
// file and one not yet written alike.
std::string shell_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only the permission bits. When stat fails the zeroed struct gives 0, and the expectation
// names the path.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A pid written by a command, once the file is there; -1 when it never is.
pid_t read_pid(const fs::path& file) {
  // Waits for the newline and not just for the file, because a redirection creates the file empty
  // before echo writes to it. 500 polls of 10 ms give up after about five seconds.
  for (int i = 0; i < 500 && shell_slurp(file).find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  const std::string text = shell_slurp(file);
  if (text.find('\n') == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text));
}

// Polls the OS until `pid` is gone (a SIGKILL completes on the kernel's time).
bool gone(pid_t pid) { return vorn::platform::testing::gone_within(pid); }

// A failed assertion in SetUp keeps the test body from running, so tests may use state_ without
// checking it. Tests may change timing_ or replace state_ before they use call, which reads both
// at that moment.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "shell-test-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    work_ = root_->path() / "work";
    fs::create_directories(work_);
    auto shim = Shim::install_in(root_->path(), "/bin/true", std::string(std::getenv("PATH")), std::nullopt,
                                 test_support::env_of({}));
    ASSERT_TRUE(shim.has_value());
    auto state = SharedState::create(work_, std::move(*shim), test_support::env_of({{"PATH", std::getenv("PATH")}}),
                                     root_->path());
    ASSERT_TRUE(state.has_value());
    state_ = *state;
  }

  // With `cancel_once_written`, the call is cancelled as soon as that file
  // holds a line: the command is running by then, however slow its start.
  ToolAnswer call(std::string command, std::optional<std::uint64_t> timeout_ms = {},
                  std::optional<std::string> workdir = {}, std::optional<fs::path> cancel_once_written = {}) {
    // A new loop and signal for each call, so nothing pending from one call reaches the next. The
    // watcher below and the call itself share this loop.
    asio::io_context ctx(1);
    CancelSignal cancelled;
    if (cancel_once_written) {
      asio::co_spawn(
          ctx,
          [&cancelled, file = *cancel_once_written]() -> platform::async::awaitable<void> {
            // The wait has to be a timer that is awaited: a blocking sleep here would hold up the
            // call that shares the loop, and with it the command being waited for.
            asio::steady_timer t(co_await asio::this_coro::executor);
            // After 1000 polls of 10 ms, about ten seconds, the signal fires even without the
            // file, so a command that never writes it is still cancelled.
            for (int i = 0; i < 1000 && shell_slurp(file).find('\n') == std::string::npos; ++i) {
              t.expires_after(10ms);
              co_await t.async_wait(platform::async::use_nothrow);
            }
            cancelled.fire();
          },
          asio::detached);
    }
    ShellParams params{std::move(command), std::move(workdir), timeout_ms};
    return platform::async::block_on(ctx, run(state_, std::move(params), cancelled, timing_));
  }

  // The result object of a command that ran.
  Json result(std::string command, std::optional<std::uint64_t> timeout_ms = {}) {
    // A non-zero exit code or a time-out still counts as a command that ran, so is_error must be
    // false for those too. The check for null uses EXPECT and an early return because gtest's
    // ASSERT macros only work in functions returning void.
    ToolAnswer answer = call(std::move(command), timeout_ms);
    auto* r = std::get_if<CallResult>(&answer);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return Json::object();
    EXPECT_FALSE(r->is_error);
    const std::string& text = std::get<TextContent>(r->content.at(0)).text;
    return *platform::json::parse(text);
  }

  // Declared first and so destroyed last: the fixture lets go of state_ before the directory that
  // holds its session goes. It is optional because the directory is only made in SetUp.
  std::optional<TempDir> root_;
  fs::path work_;
  std::shared_ptr<SharedState> state_;
  Timing timing_;
};

// The match looks at the file name alone, ignoring case and an .exe ending. A path with no file
// name, such as "/", falls back to "-c".
TEST(Shell, Flags) {
  struct Case {
    const char* shell;
    const char* flag;
  };
  const Case cases[] = {{"bash", "-c"},
                        {"/usr/bin/pwsh", "-Command"},
                        {"C:/x/PowerShell.exe", "-Command"},
                        {"/opt/CMD.EXE", "/C"},
                        {"/bin/zsh", "-c"},
                        {"/", "-c"}};
  for (const Case& c : cases) EXPECT_EQ(shell_flag(c.shell), c.flag) << c.shell;
}

// The second chunk straddles the cap: 'b' takes the last free byte and 'c' is dropped but counted.
// With "more" the total is (cap - 1) + 2 + 4 = cap + 5 while the kept bytes stay as they were.
TEST(Shell, CaptureKeepsCountingPastTheCap) {
  CapturedStream s;
  capture(s, std::string(kCaptureCap - 1, 'a'));
  EXPECT_FALSE(s.capped);
  capture(s, "bc");
  EXPECT_TRUE(s.capped);
  EXPECT_EQ(s.bytes.size(), kCaptureCap);
  EXPECT_EQ(s.bytes.back(), 'b');
  capture(s, "more");
  EXPECT_EQ(s.bytes.size(), kCaptureCap);
  EXPECT_EQ(s.total, kCaptureCap + 5);
}

TEST_F(ShellTest, ResultObject) {
  const Json r = result("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["stdout"], "out");
  EXPECT_EQ(r["stderr"], "err");
  EXPECT_EQ(r["stdout_artifact"], nullptr);
  EXPECT_EQ(r["notes"], Json::array());
  // The whole key list is compared, so adding, dropping or renaming a field of the result fails
  // here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "exit_code", "notes", "stderr", "stderr_artifact",
                                            "stderr_truncated", "stdout", "stdout_artifact", "stdout_truncated",
                                            "timed_out"}));
  // Pretty form, as the agent reads it.
  ToolAnswer answer = call("true");
  const std::string& text = std::get<TextContent>(std::get<CallResult>(answer).content[0]).text;
  EXPECT_NE(text.find("\n  \"notes\": [],\n"), std::string::npos) << text;
}

TEST_F(ShellTest, ExitCodes) {
  // A shell killed by a signal has no exit code of its own, and -1 is reported in its place.
  EXPECT_EQ(result("kill -KILL $$")["exit_code"], -1);
  // A time-out of 0 is a real limit that expires at once, unlike an absent one. It answers with
  // exit code 124 and timed_out set.
  const Json timed = result("sleep 5", 0);
  EXPECT_EQ(timed["exit_code"], 124);
  EXPECT_EQ(timed["timed_out"], true);
}

TEST_F(ShellTest, OwnProcessGroupAndTheEnvironment) {
  // Field 5 of /proc/PID/stat is the process group. When it equals the pid, the shell leads its
  // own group, and since that differs from the test's group, killing it cannot hit the test
  // runner.
  const Json r = result("echo $$; cut -d' ' -f5 /proc/$$/stat; echo \"$PATH\"; pwd");
  std::istringstream lines(r["stdout"].get<std::string>());
  std::string pid, pgid, path, cwd;
  std::getline(lines, pid);
  std::getline(lines, pgid);
  std::getline(lines, path);
  std::getline(lines, cwd);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
  EXPECT_EQ(path, state_->shim().path_value());
  // Both sides are made canonical because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(work_));
}

TEST_F(ShellTest, TimeOutKillsTheWholeGroup) {
  const fs::path pidfile = root_->path() / "grandchild.pid";
  // Time enough for the grandchild to start even on a loaded machine.
  const Json r = result("sh -c 'sleep 30 & echo $! > " + pidfile.string() + "; wait'; echo never", 2000);
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["stdout"], "");
  const pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild)) << "the grandchild outlived the time-out";
}

TEST_F(ShellTest, BackgroundProcessesGoWithTheCommand) {
  const fs::path pidfile = root_->path() / "bg.pid";
  const auto started = std::chrono::steady_clock::now();
  const Json r = result("sleep 30 & echo $! > " + pidfile.string() + "; echo started");
  // The sleep inherits the output pipes and would hold them open for 30 seconds. Finishing within
  // five shows that it was killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_GE(r["duration_ms"].get<int>(), 200);  // the grace period is spent in full
  EXPECT_TRUE(gone(read_pid(pidfile)));
}

TEST_F(ShellTest, CancellationKillsTheGroupAndAnswersCancelled) {
  const fs::path pidfile = root_->path() / "cancel.pid";
  const auto started = std::chrono::steady_clock::now();
  // exec puts the sleep in the shell's place under the same pid, so the pid written beforehand is
  // the one to look for afterwards.
  ToolAnswer answer = call("echo $$ > " + pidfile.string() + "; exec sleep 30", {}, {}, pidfile);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto* r = std::get_if<CallResult>(&answer);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(std::get<TextContent>(r->content.at(0)).text, "cancelled");
  EXPECT_TRUE(gone(read_pid(pidfile)));
  EXPECT_EQ(state_->next_call_number(), 1u) << "a cancelled call takes no number";
}

TEST_F(ShellTest, RefusalsBeforeStarting) {
  struct Case {
    std::string command;
    std::optional<std::string> workdir;
    std::string message;
  };
  std::ofstream(work_ / "file") << "x";
  // One byte over the limit is refused, and a regular file and a missing path get the same
  // message. Refusals come back as ToolError, not as a CallResult with is_error set.
  const Case cases[] = {
      {std::string(1000001, ' '), {}, "command exceeds 1000000 byte limit"},
      {"true", (work_ / "file").string(), "workdir does not exist or is not a directory: " + (work_ / "file").string()},
      {"true", (work_ / "missing").string(),
       "workdir does not exist or is not a directory: " + (work_ / "missing").string()},
  };
  for (const Case& c : cases) {
    ToolAnswer answer = call(c.command, {}, c.workdir);
    auto* e = std::get_if<ToolError>(&answer);
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->code, kInvalidParams);
    EXPECT_EQ(e->text, c.message);
  }
  // Exactly at the limit the command is not refused.
  ToolAnswer at_limit = call(std::string(1000000, ' '));
  EXPECT_EQ(std::get_if<ToolError>(&at_limit), nullptr);
  // A workdir outside the working directory is fine.
  EXPECT_EQ(result("pwd")["exit_code"], 0);
  ToolAnswer elsewhere = call("pwd", {}, std::string("/"));
  EXPECT_NE(std::get<TextContent>(std::get<CallResult>(elsewhere).content[0]).text.find("\"stdout\": \"/\\n\""),
            std::string::npos);
}

// Beyond what the kernel takes as one argument, up to the limit, a command
// runs as it would inline: same shell, $0, working directory and exit code,
// and its file is gone afterwards.
TEST_F(ShellTest, CommandsLongerThanOneArgumentRun) {
  // A shell comment line of 131073 bytes with its newline, which alone is already too long for one
  // argument and does nothing when run.
  const std::string filler = "#" + std::string(131072 - 1, 'x') + "\n";
  // Prints what could differ when run from a file: $0, the directory and a quoted apostrophe. The
  // exit 7 must end the shell with that code from inside the file as well.
  const std::string tail = "echo \"$0\" \"$(pwd)\" 'it'\\''s'; exit 7";
  const Json inline_run = result(tail);
  EXPECT_NE(inline_run["stdout"].get<std::string>().find(work_.string() + " it's\n"), std::string::npos);
  // Three lengths: just over one argument, exactly the 1000000 byte limit (padding, one newline,
  // then the tail), and exactly 131071 bytes, which with its terminating null fills 131072.
  for (const std::string& command : {filler + tail, std::string(1000000 - tail.size() - 1, ' ') + "\n" + tail,
                                     std::string(131071 - tail.size(), ' ') + tail}) {
    const Json r = result(command);
    EXPECT_EQ(r["exit_code"], 7) << command.size();
    EXPECT_EQ(r["stdout"], inline_run["stdout"]) << command.size();
    EXPECT_EQ(r["stderr"], "") << command.size();
  }
  for (const auto& entry : fs::directory_iterator(state_->session_directory())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("command-")) << entry.path();
  }
}

// An empty file path means the command goes inline. Otherwise the path is quoted by each shell's
// own rules: sh closes the quote around an escaped apostrophe, PowerShell doubles it, cmd uses
// double quotes. The leading dot runs the file in the same shell, which keeps $0 and lets exit end
// it.
TEST(Shell, ArgumentsForACommandFile) {
  EXPECT_EQ(shell_args("bash", "true", {}), (std::vector<std::string>{"-c", "true"}));
  EXPECT_EQ(shell_args("/bin/sh", "x", "/s/it's"), (std::vector<std::string>{"-c", ". '/s/it'\\''s'"}));
  EXPECT_EQ(shell_args("pwsh", "x", "/s/it's"), (std::vector<std::string>{"-Command", ". '/s/it''s'"}));
  EXPECT_EQ(shell_args("cmd", "x", "/s/c"), (std::vector<std::string>{"/C", "call \"/s/c\""}));
}

TEST_F(ShellTest, SpawnFailureIsAnErrorResult) {
  // VORN_SHELL names a regular file, which is taken without a test of its
  // mode; without any execute bit it cannot start.
  const fs::path not_a_shell = work_ / "not-a-shell";
  std::ofstream(not_a_shell) << "garbage";
  ::chmod(not_a_shell.c_str(), 0644);
  auto shim = Shim::install_in(root_->path(), "/bin/true", std::nullopt, std::nullopt, test_support::env_of({}));
  auto state = SharedState::create(work_, std::move(*shim),
                                   test_support::env_of({{"VORN_SHELL", not_a_shell.string()}}), root_->path());
  ASSERT_EQ((*state)->shell_path(), not_a_shell);
  // Replaces the fixture's session, so call uses the shell that cannot start.
  state_ = *state;
  ToolAnswer answer = call("true");
  auto* r = std::get_if<CallResult>(&answer);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(std::get<TextContent>(r->content.at(0)).text, "failed to spawn shell: Permission denied (os error 13)");
  EXPECT_EQ(state_->next_call_number(), 1u) << "a call that did not start takes no number";
}

TEST_F(ShellTest, ReaderThatCannotFinishKeepsWhatItCaptured) {
  timing_.reader_join = 300ms;
  const fs::path pidfile = root_->path() / "escaped.pid";
  // The escaped process leaves the group and holds the output pipe open.
  const Json r = result("printf 'kept output'; setsid sh -c 'echo $$ > " + pidfile.string() +
                        "; exec sleep 30' & while [ ! -s " + pidfile.string() + " ]; do sleep 0.01; done");
  const pid_t escaped = read_pid(pidfile);
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(r["stdout"], "kept output");
  EXPECT_EQ(r["notes"], (Json{"stdout reader did not complete", "stderr reader did not complete"}));
  EXPECT_EQ(r["exit_code"], 0);
}

TEST_F(ShellTest, LargeOutputIsCappedAndSaved) {
  // Twice the capture cap, without a single newline, hence "0 lines" in the header. The artifact
  // holds the first 10485760 bytes, while the inline tail is the last 8192 of those.
  const Json r = result("head -c 20971520 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r["stdout_truncated"], true);
  const std::string artifact = r["stdout_artifact"];
  EXPECT_EQ(fs::file_size(artifact), kCaptureCap);
  EXPECT_EQ(mode_of(artifact), 0600u);
  EXPECT_EQ(mode_of(fs::path(artifact).parent_path()), 0700u);
  EXPECT_EQ(fs::path(artifact).filename(), "000001.stdout.txt");
  EXPECT_EQ(r["stdout"],
            "[truncated: showing last 8192 bytes; 10485760 bytes captured / 0 lines / 20971520 bytes "
            "total (capture capped at 10485760 bytes; further output discarded); captured output "
            "(first 10MB) at " +
                artifact + "]\n" + std::string(8192, 'a'));
  EXPECT_EQ(r["stderr_artifact"], nullptr);
}

// Calls finalize_stream directly, so sizes and bytes can be chosen exactly. notes_ holds only the
// notes of the latest call.
class Finalize : public ShellTest {
 protected:
  FinalizedStream finalize(std::string bytes, std::uint64_t call = 1, std::uint64_t total = 0) {
    CapturedStream c;
    // A total of 0 stands for "nothing was discarded". The size has to be read before the bytes
    // are moved on the next line.
    c.total = total == 0 ? bytes.size() : total;
    c.bytes = std::move(bytes);
    notes_.clear();
    return finalize_stream(*state_, call, "stdout", c, notes_);
  }
  std::vector<std::string> notes_;
};

TEST_F(Finalize, Thresholds) {
  // 49200 letters and 2000 newlines make 51200 bytes, exactly at both limits, which still counts
  // as small.
  std::string limit(kInlineBytes - kInlineLines, 'x');
  limit += std::string(kInlineLines, '\n');
  const FinalizedStream whole = finalize(limit);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text, limit);
  EXPECT_FALSE(whole.artifact);

  EXPECT_TRUE(finalize(limit + "x").truncated);
  std::string one_more_line = limit;
  // Turning a letter into a newline keeps the 51200 bytes but makes 2001 lines, so the line limit
  // alone causes the truncation.
  one_more_line[0] = '\n';
  const FinalizedStream lines = finalize(one_more_line, 2);
  EXPECT_TRUE(lines.truncated);
  ASSERT_TRUE(lines.artifact);
  EXPECT_EQ(shell_slurp(*lines.artifact), one_more_line);
  EXPECT_TRUE(
      lines.text.starts_with("[truncated: showing last 8192 bytes; 51200 bytes captured / 2001 lines / "
                             "51200 bytes total; captured output (first 10MB) at "))
      << lines.text.substr(0, 200);
}

TEST_F(Finalize, TailStartsOnACharacterAndInvalidBytesBecomeReplacements) {
  // The cut at 8192 bytes from the end falls inside a two-byte character.
  std::string bytes(60000, 'a');
  bytes += "\xC3\xA9";
  // The last 8192 bytes start with 0xA9, the second byte of the character. The tail skips forward
  // past it, leaving 8191 bytes, and the header gives that number.
  bytes += std::string(8191, 'b');
  const FinalizedStream f = finalize(bytes);
  EXPECT_TRUE(f.text.starts_with("[truncated: showing last 8191 bytes; ")) << f.text.substr(0, 80);
  EXPECT_TRUE(f.text.ends_with("]\n" + std::string(8191, 'b')));

  EXPECT_EQ(finalize("ok\xFF!").text, "ok\xEF\xBF\xBD!");
  std::string invalid(60000, 'c');
  invalid += "\xFF";
  const FinalizedStream raw = finalize(invalid, 3);
  EXPECT_EQ(shell_slurp(*raw.artifact), invalid) << "the artifact keeps the raw bytes";
  EXPECT_TRUE(raw.text.ends_with("c\xEF\xBF\xBD"));
}

TEST_F(Finalize, NineArtifactsLeaveEight) {
  std::vector<std::string> paths;
  // 60000 bytes exceed the inline limit, so each call saves an artifact. The ninth pushes out the
  // oldest, that of call 1.
  for (std::uint64_t call = 1; call <= 9; ++call) paths.push_back(*finalize(std::string(60000, 'z'), call).artifact);
  EXPECT_FALSE(fs::exists(paths[0]));
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_TRUE(fs::exists(paths[i])) << paths[i];
}

TEST_F(Finalize, ArtifactThatCannotBeWritten) {
  // A regular file takes the name of the artifacts directory, so the path below it fails with "Not
  // a directory". The stream is still truncated and answered; the failure shows only as a note and
  // in the header.
  std::ofstream(state_->session_directory() / "artifacts") << "in the way";
  const FinalizedStream f = finalize(std::string(60000, 'q'), 7);
  EXPECT_FALSE(f.artifact);
  EXPECT_TRUE(f.truncated);
  const std::string file = (state_->session_directory() / "artifacts" / "000007.stdout.txt").string();
  EXPECT_EQ(notes_,
            std::vector<std::string>{"stdout: artifact write failed (" + file + "): Not a directory (os error 20)"});
  EXPECT_NE(f.text.find("; artifact unavailable]\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::dev_mcp::shell
