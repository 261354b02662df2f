#pragma once
// Child processes on POSIX (Linux): start a program in a process group of its
// own, talk to it over pipes from coroutines, learn its exit status and end
// the whole group.
//
//   SpawnOptions opts;
//   opts.program = "sh";
//   opts.args = {"-c", "echo hi; sleep 5"};
//   opts.stdout_mode = Stdio::Pipe;
//   auto child = Child::spawn(executor, opts);        // leads group child->pgid()
//   LineReader lines(std::move(*child->take_stdout()), 1 << 20);
//   auto line = co_await lines.read_line();            // "hi"
//   co_await child->shutdown(5s);                      // SIGKILL to the group, reap
//
// Ownership is the guard: destroying a Child (also when the coroutine that
// held it is cancelled or its frame destroyed) sends SIGKILL to its whole
// process group and reaps the leader, on a helper thread when the leader has
// not exited yet, so neither the program nor anything it started in its
// group outlives the owner.
//
// What a child starts outside its group (a new session, a daemon that forks
// twice), and the child itself when this process is killed without the
// chance to end it, is ended only when the child was started through a
// Supervisor (supervisor.hpp), the same Child handle either way.
//
// Exit statuses come from a pidfd, never from waitpid(-1), so children that
// other parts of the process started are left alone. The leader is reaped
// only after the group has been signalled (or when the Child is destroyed),
// so its process group id cannot be reused by an unrelated process while we
// may still signal it.
//
// Nothing here throws; errors are ProcessError values.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"

namespace boost::asio::posix {
template <class Executor>
class basic_stream_descriptor;
}  // namespace boost::asio::posix

namespace vorn::platform::process {

namespace async = vorn::platform::async;

class Supervisor;
namespace detail {
struct SupervisorLink;
struct OpenStart;
}  // namespace detail

struct ProcessError {
  enum class Kind {
    Spawn,      // the program could not be started
    Io,         // a read, write or wait failed
    TimedOut,   // a write, or a whole run, did not finish within its limit
    WriteZero,  // the pipe accepted no bytes
    Broken,     // a pipe writer refused: an earlier write left a partial message
    LineTooLong,
    Closed,  // the pipe end was taken or closed already
  };
  Kind kind = Kind::Io;
  std::string text;
  int os_error = 0;  // errno where one applies

  const std::string& message() const { return text; }
};

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  // Looked up on the PATH of the calling process when it holds no '/'.
  std::string program;
  std::vector<std::string> args;
  // The environment starts as the calling process's own (or empty with
  // clear_environment); `unset_env` names are removed, then `set_env` pairs
  // are applied in order, a later pair of the same name replacing an earlier.
  bool clear_environment = false;
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  // Working directory of the child; the caller's own when absent. A relative
  // program path is resolved against it.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child is sent SIGKILL when the thread that starts it ends, also when
  // this process is killed without a chance to clean up (PR_SET_PDEATHSIG).
  // Only for a child started from a thread that lives as long as its need
  // for the child.
  bool die_with_parent = false;
  // In a process group of its own, which signal_group and the end of the
  // Child reach whole; off, the child stays in this process's group and
  // they reach only the child.
  bool own_group = true;
  // Started by this supervisor while it runs (in a group of its own, with
  // this process's streams where they are inherited); without one, or once
  // it is gone, started here as a child that dies with the calling thread.
  // The options keep the supervisor while they are kept.
  std::shared_ptr<Supervisor> supervisor;

  SpawnOptions() = default;
};

// The environment a child started with `options` gets, as NAME=VALUE
// entries: this process's own (unless cleared) less `unset_env`, then
// `set_env` applied.
std::vector<std::string> environment_for(const SpawnOptions& options);

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // killed by this signal
  bool core_dumped = false;   // with `signal`: a core was written

  bool success() const { return code == 0; }
  // "exit status 3", "signal 9 (Killed)"
  std::string describe() const;
};

using Descriptor = asio::posix::basic_stream_descriptor<asio::any_io_executor>;

// The reading end of a pipe from the child.
class PipeReader {
 public:
  PipeReader();
  PipeReader(asio::any_io_executor executor, int fd);  // takes ownership of fd
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  bool is_open() const;
  // Reads at most buffer.size() bytes; 0 means end of stream.
  [[nodiscard]] async::awaitable<vorn::Result<std::size_t, ProcessError>> read_some(std::span<char> buffer);
  // Reads what is there without waiting: nullopt when nothing is, 0 at the
  // end of the stream.
  [[nodiscard]] vorn::Result<std::optional<std::size_t>, ProcessError> try_read_some(std::span<char> buffer);
  // Waits until a read would not block (data or end of stream), reading
  // nothing: safe to cancel at any point.
  [[nodiscard]] async::awaitable<vorn::Result<void, ProcessError>> wait_readable();
  void close();

 private:
  std::unique_ptr<Descriptor> fd_;
};

// The writing end of a pipe to the child. A write that stops part-way (time
// limit, error) leaves an incomplete message in the pipe that the reader
// would glue to the next one, so the writer then refuses every later write
// with Kind::Broken.
class PipeWriter {
 public:
  PipeWriter();
  PipeWriter(asio::any_io_executor executor, int fd);  // takes ownership of fd
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  bool is_open() const;
  bool is_broken() const { return broken_; }
  // Writes all of `data` within `limit`. Errors: TimedOut (the text names the
  // limit), WriteZero, Io (EPIPE when the child closed its end), Broken.
  // A write that fails before any byte went out leaves the writer usable.
  [[nodiscard]] async::awaitable<vorn::Result<void, ProcessError>> write_all(std::string_view data,
                                                                             std::chrono::steady_clock::duration limit);
  // Writes several pieces as one message under one limit (no copy to join
  // them); a stop between pieces breaks the writer as above.
  [[nodiscard]] async::awaitable<vorn::Result<void, ProcessError>> write_all(std::span<const std::string_view> pieces,
                                                                             std::chrono::steady_clock::duration limit);
  void close();

 private:
  std::unique_ptr<Descriptor> fd_;
  bool broken_ = false;
};

// Lines of a PipeReader, split at '\n' (the '\n' is not part of the line;
// everything else, '\r' included, is). A line longer than `max_line` bytes
// fails that read with Kind::LineTooLong; the rest of that line is skipped
// and the next read starts after its '\n'. Bytes after the last '\n' at the
// end of the stream form a last line.
class LineReader {
 public:
  LineReader(PipeReader reader, std::size_t max_line);

  using Result = vorn::Result<std::optional<std::string>, ProcessError>;

  // The next line, or nullopt at the end of the stream.
  [[nodiscard]] async::awaitable<Result> read_line();

  // The same without reading: a line (or error, or end of stream) from what
  // is buffered, or nothing when more bytes are needed. With fill() and
  // wait_readable() it lets a caller wait for output next to other inputs
  // and still take lines already read first.
  [[nodiscard]] std::optional<Result> try_take_line();
  // The same, the line a view into the reader's buffer that holds until
  // the reader's next call: a reader of many lines copies none of them.
  using ViewResult = vorn::Result<std::optional<std::string_view>, ProcessError>;
  [[nodiscard]] std::optional<ViewResult> try_take_line_view();
  // One read into the buffer (waits while nothing is available).
  [[nodiscard]] async::awaitable<vorn::Result<void, ProcessError>> fill();
  // One read of what the pipe holds now; false when it holds nothing.
  [[nodiscard]] vorn::Result<bool, ProcessError> try_fill();
  [[nodiscard]] async::awaitable<vorn::Result<void, ProcessError>> wait_readable() { return reader_.wait_readable(); }
  std::size_t max_line() const { return max_line_; }

 private:
  ProcessError too_long() const;
  std::size_t make_room();

  PipeReader reader_;
  std::size_t max_line_;
  std::string buffer_;       // bytes read, not yet handed out
  std::size_t start_ = 0;    // first unconsumed byte of buffer_
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no '\n'
  bool discarding_ = false;  // inside an over-long line
  bool eof_ = false;
};

class Child {
 public:
  // Starts the program in a new process group whose id is its process id.
  // Errors: Spawn ("failed to start `prog`: No such file or directory").
  [[nodiscard]] static vorn::Result<Child, ProcessError> spawn(asio::any_io_executor executor,
                                                               const SpawnOptions& options);
  // The same from a coroutine: a start by a supervisor is waited for without
  // holding the thread (its answer may take a while under load).
  [[nodiscard]] static async::awaitable<vorn::Result<Child, ProcessError>> start(asio::any_io_executor executor,
                                                                                 SpawnOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group and reaps the leader (see the top of this file).
  ~Child();

  pid_t pid() const { return pid_; }
  // The group the child leads; -1 when it was started in this process's.
  pid_t pgid() const { return own_group_ ? pid_ : -1; }
  // Whether a supervisor started it (its exit is learnt from there).
  bool supervised() const { return supervisor_ != nullptr; }

  // The pipe ends asked for with Stdio::Pipe; each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits until the leader has exited and gives its status. The leader stays
  // unreaped until the group is killed or the Child is destroyed.
  [[nodiscard]] async::awaitable<vorn::Result<ExitStatus, ProcessError>> wait();
  // The status when the leader has exited, without waiting.
  [[nodiscard]] vorn::Result<std::optional<ExitStatus>, ProcessError> try_wait();

  // Sends `signal` to every process of the group (to the child alone when it
  // has none of its own). The leader must not have been reaped yet (it never
  // is while this Child lives).
  [[nodiscard]] vorn::Result<void, ProcessError> signal_group(int signal);
  [[nodiscard]] vorn::Result<void, ProcessError> kill_group();

  // SIGKILL to the group, then waits up to `limit` for the leader to exit and
  // reaps it. Returns false when the leader did not exit in time; it is then
  // reaped in the background once it does.
  [[nodiscard]] async::awaitable<vorn::Result<bool, ProcessError>> shutdown(std::chrono::steady_clock::duration limit);

 private:
  friend class Supervisor;
  Child() = default;
  [[nodiscard]] static vorn::Result<Child, ProcessError> spawn_here(asio::any_io_executor executor,
                                                                    const SpawnOptions& options);
  void release() noexcept;
  // The target of a group signal: -pid, or the pid without a group.
  pid_t signal_target() const { return own_group_ ? -pid_ : pid_; }
  [[nodiscard]] vorn::Result<std::optional<ExitStatus>, ProcessError> try_wait_supervised();
  [[nodiscard]] async::awaitable<vorn::Result<ExitStatus, ProcessError>> wait_supervised();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // a direct child's; none for a supervised one
  bool reaped_ = false;
  bool own_group_ = true;
  std::shared_ptr<detail::SupervisorLink> supervisor_;
  std::optional<ExitStatus> status_;
  asio::any_io_executor executor_;
  // A second pidfd of the leader (its own open file, which the event loop
  // makes non-blocking) that wait() watches, registered with the event loop
  // once rather than at every wait (a watch that another wake-up cancels is
  // a common case: the agent's output arrives first).
  std::unique_ptr<Descriptor> exit_watch_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

// A run to the end from synchronous code (the git programs run without an
// event loop of their own): standard output is piped and collected, the
// other streams are as `options` say (a Pipe there is treated as Null).
struct Collected {
  ExitStatus status;
  std::string out;          // standard output, at most the limit
  bool over_limit = false;  // the limit was reached: the group was killed
};

struct CollectError {
  enum class Stage { Start, Read, Wait };
  Stage stage = Stage::Start;
  ProcessError error;
  const std::string& message() const { return error.text; }
};

// Collects at most `max_stdout` bytes; when that many have arrived the
// child's group is killed and reaped and `over_limit` is set.
[[nodiscard]] vorn::Result<Collected, CollectError> run_collect(SpawnOptions options,
                                                                std::size_t max_stdout = static_cast<std::size_t>(-1));

// A run to the end from synchronous code that feeds the child `input` on its
// standard input (then closes it) and collects all of its standard output
// and standard error. The three streams are served at once, so a child that
// writes much before it reads cannot stall on a full pipe.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct CaptureError {
  enum class Stage { Start, Write, Wait };
  Stage stage = Stage::Start;
  ProcessError error;
  const std::string& message() const { return error.text; }
};

// Stage Write: the input could not be written whole (the child closed its
// end early); the child is then killed rather than waited for. Stage Wait: a
// read of its output or the wait failed, or, with a `limit`, the child's
// streams had not closed and the child had not exited that long after its
// start (Kind::TimedOut): its process group is then killed. `every_second`,
// when set, is called about once a second while the child runs (a caller
// that tells its user what it waits for).
[[nodiscard]] vorn::Result<Captured, CaptureError> run_capture(
    SpawnOptions options, std::string_view input,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt,
    const std::function<void()>& every_second = {});

// The processes (by pid) of process group `pgid` that are still alive, read
// from /proc; zombies (exited, not yet reaped) are not counted.
std::vector<pid_t> live_group_members(pid_t pgid);

}  // namespace vorn::platform::process
