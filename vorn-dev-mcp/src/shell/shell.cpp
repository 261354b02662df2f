/*
 * Runs one shell command per tool call and answers with JSON holding the exit code, both output
 * streams, the duration and notes on what went wrong on the way. The arguments are read and
 * checked, the shell is spawned in a process group of its own, and two reader tasks drain its
 * pipes while the call waits for exit, time-out or cancellation. The group is killed before the
 * readers are joined, since a leftover process holding a pipe open would keep them waiting. Long
 * output is then cut to its tail, and what was captured goes to an artifact file. Trouble after
 * the spawn mostly becomes a note, so that the output still reaches the caller.
 */
#include "vorn-dev-mcp/src/shell/shell.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"

namespace vorn::dev_mcp::shell {

namespace {

namespace async = platform::async;
namespace process = platform::process;
using platform::async::awaitable;
using platform::json::Json;

// Commands above this are refused. Those from 131072 bytes up to it go through a script file.
constexpr std::uint64_t kMaxCommandBytes = 1000000;
// The kernel refuses a single argument of 128 KiB or more (with its NUL):
// a longer command reaches the shell as a script file instead.
constexpr std::size_t kMaxInlineCommandBytes = 128 * 1024 - 1;
constexpr std::uint64_t kDefaultTimeoutMs = 120000;
// A larger request is lowered to this, not refused.
constexpr std::uint64_t kMaxTimeoutMs = 1200000;
// The status the coreutils timeout command also gives when time runs out.
constexpr int kTimedOutExitCode = 124;
constexpr std::string_view kTarget = "vorn_dev_mcp::shell";

// These names have to agree with kSchema and with the reads in read_params.
constexpr std::string_view kFields[] = {"command", "workdir", "timeout_ms"};

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ShellParams",
  "type": "object",
  "properties": {
    "command": {"type": "string"},
    "workdir": {"type": ["string", "null"], "default": null},
    "timeout_ms": {
      "description": "Defaults to 120000 ms (2 min) if omitted; capped at 1,200,000 ms (20 min).\nFor long-running commands (git push with hooks, cargo build, test suites), use 300000+.",
      "type": ["integer", "null"],
      "minimum": 0,
      "default": null
    }
  },
  "required": ["command"]
})";

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// An os_error of 0 means there is no system error to name, so the error's own text is used.
std::string error_text(const process::ProcessError& e) { return e.os_error != 0 ? os_error_text(e.os_error) : e.text; }

awaitable<void> sleep_for(std::chrono::milliseconds d) { (void)co_await async::sleep_for(async::steady_clock(), d); }

// read_capped: drains one stream to its end; a read error ends it quietly.
// What it captured lives outside the task, so a call that stops waiting for
// it keeps what was read so far.
awaitable<void> read_capped(std::optional<process::PipeReader> pipe, std::shared_ptr<CapturedStream> captured) {
  if (!pipe) co_return;
  std::string chunk(kReaderChunk, '\0');
  for (;;) {
    auto n = co_await pipe->read_some(std::span<char>(chunk.data(), chunk.size()));
    if (!n || *n == 0) co_return;
    // Reading goes on after the capture cap is reached: capture then only counts. If the loop
    // stopped there, the pipe would fill up and the command would block on its next write.
    capture(*captured, std::string_view(chunk.data(), *n));
  }
}

struct Reader {
  Reader(asio::any_io_executor executor, std::optional<process::PipeReader> pipe)
      : captured(std::make_shared<CapturedStream>()), task(executor, read_capped(std::move(pipe), captured)) {}
  // Has to be declared before task: members are initialised in this order, and the task is built
  // with a copy of this pointer.
  std::shared_ptr<CapturedStream> captured;
  async::TaskHandle<> task;
};

// Waits up to `limit` for the reader; when it does not finish, or failed,
// it is stopped and the call goes on with what it had captured.
awaitable<CapturedStream> join_reader(Reader& reader, std::chrono::milliseconds limit, std::string_view name,
                                      std::vector<std::string>& notes) {
  auto joined = co_await async::with_timeout(reader.task.join(), limit);
  // The outer result fails when the limit passes, the inner one when the task itself failed.
  if (!joined || !*joined) {
    reader.task.abort();
    notes.push_back(std::string(name) + " reader did not complete");
  }
  co_return *reader.captured;
}

// SIGTERM to the group, the grace period in full, then SIGKILL.
awaitable<void> kill_graceful(process::Child& child, std::chrono::milliseconds grace) {
  (void)child.signal_group(SIGTERM);
  // Not cut short when the leader has already gone, because other members of the group may still
  // be cleaning up. Every call that is not cancelled goes through this wait, and it counts in
  // duration_ms.
  co_await sleep_for(grace);
  (void)child.signal_group(SIGKILL);
}

// stat follows links, so a link to a directory is accepted. A path that can't be examined counts
// as no directory.
bool names_directory(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A last line without a line feed is not counted: "a\nb" gives 1.
std::size_t count_line_ends(std::string_view bytes) {
  std::size_t n = 0;
  for (char c : bytes) n += c == '\n';
  return n;
}

// For "stdout" this sets stdout, stdout_artifact and stdout_truncated; the artifact is null when
// no file was written.
void put_stream(Json& result, std::string_view name, const FinalizedStream& s) {
  result[std::string(name)] = s.text;
  result[std::string(name) + "_artifact"] = s.artifact ? Json(*s.artifact) : Json(nullptr);
  result[std::string(name) + "_truncated"] = s.truncated;
}

// The call is held by reference across the wait, so it must stay alive until the answer is there.
awaitable<ToolAnswer> handle(ToolCall& call) {
  auto params = read_params(call);
  if (!params) co_return unreadable_arguments(params.error());
  co_return co_await run(call.state, std::move(*params), call.cancelled);
}

// A command too long for one argument, kept in a private file in the session
// directory while it runs.
class CommandFile {
 public:
  CommandFile() = default;
  // A copy would remove the file while the other owner's shell may still be reading it.
  CommandFile(const CommandFile&) = delete;
  CommandFile& operator=(const CommandFile&) = delete;
  ~CommandFile() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }

  // On failure returns the reason as text, which run puts into its answer. File names look like
  // "command-000001", with a number that is unique within the process.
  vorn::Result<void, std::string> write(SharedState& state, std::string_view command) {
    // Calls run side by side; each gets a file of its own.
    static std::atomic<std::uint64_t> next{1};
    const std::uint64_t number = next.fetch_add(1);
    char name[64];
    std::snprintf(name, sizeof name, "command-%06llu", static_cast<unsigned long long>(number));
    const std::filesystem::path file = state.session_directory() / name;
    if (auto written = write_file_atomically(file, command, 0600); !written) {
      const std::error_code& code = written.error().code;
      return std::unexpected("failed to write the command file " + file.string() + ": " +
                             (code ? os_error_text(code.value()) : written.error().message()));
    }
    // Set only after the write succeeded, so the destructor does not remove a file this object did
    // not write.
    path_ = file;
    return {};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::vector<std::string> shell_args(const std::filesystem::path& shell, std::string_view command,
                                    const std::filesystem::path& command_file) {
  const std::string flag = shell_flag(shell);
  // An empty path is the sign that the command fits on the command line.
  if (command_file.empty()) return {flag, std::string(command)};
  // The script runs in the shell itself (sourced), so that it sees what an
  // inline command would: the same $0, working directory and exit.
  const std::string path = command_file.string();
  if (flag == "/C") return {flag, "call \"" + path + "\""};
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // Inside single quotes PowerShell writes a quote as two. A POSIX shell can't escape one
      // there, so the string is closed, an escaped quote added and the string opened again: it's
      // becomes 'it'\''s'.
      quoted += flag == "-Command" ? "''" : "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  return {flag, ". " + quoted};
}

// The single reads report nothing here; finish gives either the filled parameters or the error.
vorn::Result<ShellParams, ParamError> read_params(const ToolCall& call) {
  ArgReader reader(call, kFields);
  ShellParams p;
  reader.read("command", p.command);
  reader.read("workdir", p.workdir);
  reader.read("timeout_ms", p.timeout_ms);
  return reader.finish(std::move(p));
}

// Goes by the program's name alone; an unknown shell, or a path without a usable stem, gets "-c".
// shell_args compares against these exact strings to choose its quoting.
std::string shell_flag(const std::filesystem::path& shell) {
  const std::string stem = folded_stem(shell).value_or("");
  if (stem == "powershell" || stem == "pwsh") return "-Command";
  if (stem == "cmd") return "/C";
  return "-c";
}

// Text for the JSON answer must be valid UTF-8. The artifact file keeps the raw bytes, so the two
// can differ.
std::string lossy(std::string_view bytes) { return platform::text::to_valid_utf8(bytes); }

void capture(CapturedStream& stream, std::string_view chunk) {
  const std::uint64_t n = chunk.size();
  // Adds without wrapping round: if the sum would not fit, the total stays at the largest value.
  // It is updated before the capped check, so discarded output is counted too.
  stream.total = n > std::numeric_limits<std::uint64_t>::max() - stream.total
                     ? std::numeric_limits<std::uint64_t>::max()
                     : stream.total + n;
  if (stream.capped) return;
  // Can't go below zero: as long as capped is unset, fewer than kCaptureCap bytes are stored.
  const std::size_t room = kCaptureCap - stream.bytes.size();
  stream.bytes.append(chunk.substr(0, std::min(room, chunk.size())));
  if (stream.bytes.size() >= kCaptureCap) stream.capped = true;
}

// Short output is returned whole; otherwise the captured bytes go to a file and the answer gets a
// header line and the tail. A failed write only adds a note and leaves the artifact empty.
FinalizedStream finalize_stream(SharedState& state, std::uint64_t call_number, std::string_view stream,
                                const CapturedStream& captured, std::vector<std::string>& notes) {
  const std::string_view bytes = captured.bytes;
  const std::size_t lines = count_line_ends(bytes);
  // Output exactly at a limit still counts as short. Exceeding either one is enough to truncate,
  // so many tiny lines do it even when the bytes are few.
  if (!captured.capped && bytes.size() <= kInlineBytes && lines <= kInlineLines) return {lossy(bytes), false, {}};

  // Whole command output: private to this user, and never half written.
  const std::filesystem::path dir = state.session_directory() / "artifacts";
  // Errors in preparing the directory are not reported here; if it can't be used, the write below
  // fails and leaves the note.
  std::error_code ignored;
  if (!std::filesystem::exists(dir, ignored)) {
    std::filesystem::create_directories(dir, ignored);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  }
  char name[64];
  std::snprintf(name, sizeof name, "%06llu.", static_cast<unsigned long long>(call_number));
  // Call 7 gives "000007.stdout.txt" and "000007.stderr.txt".
  const std::filesystem::path file = dir / (std::string(name) + std::string(stream) + ".txt");
  std::optional<std::string> artifact;
  if (auto written = write_file_atomically(file, bytes, 0600); !written) {
    const std::error_code& code = written.error().code;
    notes.push_back(std::string(stream) + ": artifact write failed (" + file.string() +
                    "): " + (code ? os_error_text(code.value()) : written.error().message()));
  } else {
    state.register_artifact(file);
    artifact = lossy(file.string());
  }

  // The cut may fall inside a UTF-8 character. The loop below skips its remaining continuation
  // bytes (10xxxxxx): if é, C3 A9, is split, the A9 is dropped and the tail starts at the next
  // character.
  std::size_t start = bytes.size() > kTailBytes ? bytes.size() - kTailBytes : 0;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  const std::string tail = lossy(bytes.substr(start));
  const std::string capped_note =
      captured.capped ? " (capture capped at " + std::to_string(kCaptureCap) + " bytes; further output discarded)" : "";
  const std::string artifact_note =
      artifact ? "; captured output (first 10MB) at " + *artifact : std::string("; artifact unavailable");
  // The shown size is measured after invalid bytes were replaced, so it can differ from the raw
  // tail. Captured bytes and lines stop at the cap, while the total covers everything that was
  // read.
  std::string text = "[truncated: showing last " + std::to_string(tail.size()) + " bytes; " +
                     std::to_string(bytes.size()) + " bytes captured / " + std::to_string(lines) + " lines / " +
                     std::to_string(captured.total) + " bytes total" + capped_note + artifact_note + "]\n";
  text += tail;
  return {std::move(text), true, std::move(artifact)};
}

// Bad arguments come back as a ToolError; failures to start and cancellation come back as a
// CallResult with the error flag.
awaitable<ToolAnswer> run(std::shared_ptr<SharedState> state, ShellParams params, CancelSignal& cancelled,
                          Timing timing) {
  if (params.command.size() > kMaxCommandBytes)
    co_return ToolError{kInvalidParams, "command exceeds " + std::to_string(kMaxCommandBytes) + " byte limit"};
  // Omitted gives 120000, and 5000000 gives 1200000. The limit is applied before the conversion to
  // signed milliseconds, so a huge unsigned value can't turn negative.
  const auto timeout =
      std::chrono::milliseconds(std::min(params.timeout_ms.value_or(kDefaultTimeoutMs), kMaxTimeoutMs));
  const std::filesystem::path workdir =
      params.workdir ? std::filesystem::path(*params.workdir) : state->working_directory();
  // Checked before the spawn so that a bad directory gets a message of its own rather than a
  // general spawn failure.
  if (!names_directory(workdir))
    co_return ToolError{kInvalidParams, "workdir does not exist or is not a directory: " +
                                            platform::text::to_valid_utf8(workdir.string())};

  // Declared before the child handle and therefore destroyed after it: the script is removed only
  // once the guard has ended the shell that may be reading it.
  CommandFile command_file;
  if (params.command.size() > kMaxInlineCommandBytes) {
    if (auto written = command_file.write(*state, params.command); !written) {
      co_return CallResult::text("failed to spawn shell: " + written.error(), true);
    }
  }

  process::SpawnOptions options;
  options.program = state->shell_path().string();
  options.args = shell_args(state->shell_path(), params.command, command_file.path());
  options.cwd = workdir;
  // The shim's search path lets the command find the tools offered there, rg among them.
  options.set_env.emplace_back("PATH", state->shim().path_value());
  for (const auto& pair : state->shim().git_env()) options.set_env.push_back(pair);
  // A command that reads its input sees the end at once instead of waiting until the time-out.
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  // Started by the session watcher, which ends everything the command
  // starts once the server is gone, however it ends (without one, the
  // command dies with the server's one thread). The handle is the group's
  // guard: however this call ends, also when its task is dropped, the whole
  // group is killed and the leader reaped.
  options.supervisor = state->watcher();
  auto spawned = process::Child::spawn(executor, options);
  if (!spawned) co_return CallResult::text("failed to spawn shell: " + error_text(spawned.error()), true);
  process::Child& child = *spawned;
  // Known to the server while it runs, so that a signal ending the server
  // ends the command's group too.
  state->add_running_group(child.pid());
  // A destructor does this so that it happens on every way out, also when the coroutine is
  // dropped. Declared after the child handle, it takes the group off the server's list before the
  // guard kills and reaps it.
  struct Untrack {
    SharedState& state;
    pid_t group;
    ~Untrack() { state.remove_running_group(group); }
  } untrack{*state, child.pid()};
  // Both streams are drained at the same time and while the command runs; a command filling a pipe
  // nobody reads would never exit.
  Reader out(executor, child.take_stdout());
  Reader err(executor, child.take_stderr());

  std::vector<std::string> notes;
  // Cancellation is looked at first, then the exit within the time-out.
  auto cancel = cancelled.subscribe();
  // Three layers: no value means cancelled, an error in the outer result means timed out, and an
  // error in the inner one means the wait itself failed.
  std::optional<vorn::Result<vorn::Result<process::ExitStatus, process::ProcessError>, async::TimeoutError>> waited;
  // Looked at after subscribing, so a cancellation that came earlier is seen here and a later one
  // wakes the select.
  if (!cancelled.fired()) {
    auto first = co_await async::select(async::changed(cancel), async::with_timeout(child.wait(), timeout));
    if (first.index() == 1) waited = std::move(std::get<1>(first));
  }
  // A cancellation that arrives together with the exit wins, and the command's result is dropped.
  if (!waited || cancelled.fired()) {
    // Waits for a limited time only; a failure here is logged and does not change the answer.
    auto reaped = co_await child.shutdown(timing.cancel_reap);
    if (!reaped) {
      platform::log::debug(kTarget, "cancel: child wait error: " + reaped.error().message());
    } else if (!*reaped) {
      platform::log::debug(kTarget, "cancel: child reap timed out; guard will kill on drop");
    }
    out.task.abort();
    err.task.abort();
    co_return CallResult::text("cancelled", true);
  }

  bool timed_out = false;
  // Stays empty after a time-out or a failed wait.
  std::optional<process::ExitStatus> status;
  if (!*waited) {
    timed_out = true;
    co_await kill_graceful(child, timing.grace);
    // Counted from the end of the grace period, when the group has already been sent SIGKILL.
    const auto deadline = std::chrono::steady_clock::now() + timing.timeout_reap;
    for (;;) {
      // A success without a status means the child has not been reaped yet, so polling goes on
      // until the deadline.
      auto now = child.try_wait();
      if (!now) {
        notes.push_back("try_wait failed: " + error_text(now.error()));
        break;
      }
      if (*now) break;
      if (std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(timing.reap_poll);
        continue;
      }
      // Last resort, aimed at the leader alone since the group was signalled before. The wait
      // after it has no limit.
      if (::kill(child.pid(), SIGKILL) != 0) notes.push_back("force-kill failed: " + os_error_text(errno));
      if (auto last = co_await child.wait(); !last) notes.push_back("post-kill wait: " + error_text(last.error()));
      break;
    }
  } else {
    if (**waited) {
      status = ***waited;
    } else {
      notes.push_back("child wait failed: " + error_text((*waited)->error()));
    }
    // Whatever the command left running in its group goes with it.
    co_await kill_graceful(child, timing.grace);
  }

  // The limit matters for a process that left the group: it survives the kill and can hold the
  // pipe open. The readers are joined one after the other, so this may take twice reader_join.
  CapturedStream out_bytes = co_await join_reader(out, timing.reader_join, "stdout", notes);
  CapturedStream err_bytes = co_await join_reader(err, timing.reader_join, "stderr", notes);
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // -1 stays when there is no exit code to report, as after a death by signal or a failed wait.
  int exit_code = -1;
  if (timed_out) {
    exit_code = kTimedOutExitCode;
  } else if (status && status->code) {
    exit_code = *status->code;
  }

  // Taken only here, so a cancelled call uses up no number. Both streams share it, which pairs
  // their artifact files.
  const std::uint64_t number = state->next_call_number();
  // Has to come before the result is filled, because finalizing can still add to notes and the
  // JSON takes them further down.
  const FinalizedStream stdout_final = finalize_stream(*state, number, "stdout", out_bytes, notes);
  const FinalizedStream stderr_final = finalize_stream(*state, number, "stderr", err_bytes, notes);

  Json result = Json::object();
  result["duration_ms"] = static_cast<std::uint64_t>(duration_ms);
  result["exit_code"] = exit_code;
  result["notes"] = notes;
  put_stream(result, "stdout", stdout_final);
  put_stream(result, "stderr", stderr_final);
  result["timed_out"] = timed_out;
  // A non-zero exit or a time-out is still an ordinary answer without the error flag; the caller
  // has to look at exit_code and timed_out.
  co_return CallResult::text(platform::json::dump(result, 2));
}

// The time-out figures in this text and in kSchema are written out by hand and must be changed
// together with kDefaultTimeoutMs and kMaxTimeoutMs.
const ToolSpec kTool{
    "shell",
    "Run a shell command (bash by default; set `VORN_SHELL` to use cmd, PowerShell, or another shell). Ephemeral "
    "process per call. Output tail-truncated to ~8KB for the LLM; full output (first 10MB) saved to artifact file. "
    "timeout_ms defaults to 120000 (2 min) if omitted; capped at 1,200,000 (20 min). For long-running commands (git "
    "push with hooks, cargo build, test suites), use 300000+. On PATH: rg (prefer over grep; flags: -n -i -l -g "
    "<glob> -C <n> --files), tree (flags: -d <depth>; shows line counts), and vorn (Vorn relay CLI \xE2\x80\x94 run "
    "vorn --help for commands).",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::shell
