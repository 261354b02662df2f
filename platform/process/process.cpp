/*
 * Starts child processes, each leading a process group of its own, and drives them over pipes on
 * an Asio event loop. Child::spawn makes the pipes, starts the program through posix_spawnp or
 * fork_exec, opens a pidfd on it and wraps our pipe ends in PipeWriter and PipeReader; LineReader
 * splits what a reader delivers into bounded lines. Group signals go to the negated pid, so the
 * leader is kept as a zombie after its exit until shutdown() or the destructor reaps it, and its
 * group id cannot be reused before then. run_collect and run_capture put these parts together into
 * blocking calls with an io_context of their own, and live_group_members looks up a group in
 * /proc.
 */
#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "platform/async/block_on.hpp"
#include "platform/async/timeout.hpp"
#include "platform/result/result.hpp"

extern char** environ;

namespace vorn::platform::process {

namespace {

using async::use_nothrow;

// Takes the error number as a parameter, so a caller can save errno before any cleanup call
// overwrites it.
ProcessError os_error(ProcessError::Kind kind, std::string what, int err) {
  return ProcessError{kind, what + ": " + std::strerror(err), err};
}

// Only a system-category code is an errno value. Codes of other categories use their own
// numbering, so their number is reported as 0 and just the message is kept.
ProcessError asio_error(ProcessError::Kind kind, std::string_view what, const boost::system::error_code& ec) {
  const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return ProcessError{kind, std::string(what) + ": " + ec.message(), err};
}

// Expects the result of a waitid made with WEXITED alone, which reports either a normal exit or a
// death by signal. si_status holds the exit code in the first case and the signal number in the
// second.
ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

// Reaps a leader that has been sent SIGKILL but not exited yet, without
// holding up the owner that went away.
void reap_in_background(int pidfd) {
  // The pidfd passes to the thread, which closes it after the wait loop. The lambda copies just
  // that number, so the thread can outlive the Child it came from.
  std::thread([pidfd] {
    siginfo_t info{};
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }).detach();
}

// Direct system calls: the glibc header for these lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signals the one process behind the pidfd, not its group, and cannot hit another process that was
// later given the same pid.
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Adds the flag to those already set. Writing O_NONBLOCK alone would clear the other status flags
// of the descriptor.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Pipe {
  int read = -1;
  int write = -1;
  // Resets both ends to -1, so a second call does nothing. It may be called for a pipe that was
  // never made.
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

}  // namespace

// Builds the child's "NAME=value" entries. unset_env filters inherited entries only, so a name
// that is in both unset_env and set_env still reaches the child with the set value.
std::vector<std::string> environment_for(const SpawnOptions& options) {
  // Keeps the parent's order for inherited names; replaced or added names
  // follow in the order they were set.
  std::vector<std::string> env;
  // An entry without '=' counts as a name as a whole: find gives npos and substr then takes
  // everything.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto unset = [&](std::string_view name) {
    return std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
  };
  // Inherited entries with a set name are left out, so that the child does not get two entries for
  // one name.
  auto overridden = [&](std::string_view name) {
    return std::any_of(options.set_env.begin(), options.set_env.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  if (!options.clear_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto name = name_of(entry);
      if (unset(name) || overridden(name)) continue;
      env.emplace_back(entry);
    }
  }
  // Last pair of a name wins, placed where that name was first set.
  std::vector<std::pair<std::string, std::string>> pairs;
  // For example, setting A=1, B=2, A=3 leaves the pairs A=3, B=2: the second A finds the first one
  // and replaces its value in place.
  for (const auto& [name, value] : options.set_env) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    if (it != pairs.end()) {
      it->second = value;
    } else {
      pairs.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : pairs) env.push_back(name + "=" + value);
  return env;
}

// The code is looked at first. status_from fills in just one of code and signal, so "unknown
// status" is left for an ExitStatus that was never filled.
std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) {
    const char* name = strsignal(*signal);
    return "signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "unknown status";
}

// ---- PipeReader ----------------------------------------------------------

PipeReader::PipeReader() = default;
// The descriptor takes ownership of fd and closes it when it is closed or destroyed, so the caller
// must not close it as well.
PipeReader::PipeReader(asio::any_io_executor executor, int fd) : fd_(std::make_unique<Descriptor>(executor, fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// A default-constructed or moved-from reader has no descriptor at all, which counts as closed
// here.
bool PipeReader::is_open() const { return fd_ && fd_->is_open(); }

void PipeReader::close() {
  if (fd_) {
    boost::system::error_code ignored;
    fd_->close(ignored);
  }
}

// Reads without waiting and has four outcomes: a count above zero is data, zero is end of file, an
// empty optional means nothing has arrived yet, and an error is a failed or closed pipe. It
// depends on the descriptor being non-blocking, which Child::spawn sees to; otherwise read() would
// hold up the whole event loop.
vorn::Result<std::optional<std::size_t>, ProcessError> PipeReader::try_read_some(std::span<char> buffer) {
  if (!is_open()) return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  for (;;) {
    const ssize_t n = ::read(fd_->native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
    return std::unexpected(os_error(ProcessError::Kind::Io, "read failed", errno));
  }
}

// Waits without taking any data, as the partner of try_read_some after that gave an empty
// optional. End of file also makes the pipe readable, so the read that follows may return zero.
async::awaitable<vorn::Result<void, ProcessError>> PipeReader::wait_readable() {
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  auto [ec] = co_await fd_->async_wait(Descriptor::wait_read, use_nothrow);
  if (ec) co_return std::unexpected(asio_error(ProcessError::Kind::Io, "wait failed", ec));
  co_return vorn::Result<void, ProcessError>{};
}

async::awaitable<vorn::Result<std::size_t, ProcessError>> PipeReader::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  auto [ec, n] = co_await fd_->async_read_some(asio::buffer(buffer.data(), buffer.size()), use_nothrow);
  // Asio reports end of file as an error. It becomes a count of zero here, so that both read
  // functions signal the end in the same way.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(asio_error(ProcessError::Kind::Io, "read failed", ec));
  co_return n;
}

// ---- PipeWriter ----------------------------------------------------------

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(asio::any_io_executor executor, int fd) : fd_(std::make_unique<Descriptor>(executor, fd)) {}
// broken_ moves along with the descriptor: the stream is still cut in the middle of a message,
// whichever object holds it.
PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::move(other.fd_)), broken_(other.broken_) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  fd_ = std::move(other.fd_);
  broken_ = other.broken_;
  return *this;
}
PipeWriter::~PipeWriter() = default;

bool PipeWriter::is_open() const { return fd_ && fd_->is_open(); }

void PipeWriter::close() {
  if (fd_) {
    boost::system::error_code ignored;
    fd_->close(ignored);
  }
}

async::awaitable<vorn::Result<void, ProcessError>> PipeWriter::write_all(std::string_view data,
                                                                         std::chrono::steady_clock::duration limit) {
  // The array lives in this coroutine's frame, so the span over it stays valid while the inner
  // call is suspended. The bytes behind data are not copied and must stay alive until the write
  // ends.
  const std::string_view one[] = {data};
  co_return co_await write_all(std::span<const std::string_view>(one), limit);
}

// Writes all pieces in order or returns an error. An error after part of the bytes went out marks
// the writer broken, and later calls are refused; an error before the first byte leaves it usable.
// With nothing but empty pieces it succeeds without writing.
async::awaitable<vorn::Result<void, ProcessError>> PipeWriter::write_all(std::span<const std::string_view> pieces,
                                                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (broken_) {
    co_return std::unexpected(
        ProcessError{ProcessError::Kind::Broken, "pipe writer is broken: an earlier write stopped part-way"});
  }
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});

  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::size_t written = 0;
  std::optional<ProcessError> failure;

  // The pieces go out together (one writev while the pipe has room), so a
  // reader wakes once for a whole message rather than once for each piece.
  std::vector<asio::const_buffer> left;
  left.reserve(pieces.size());
  // Empty pieces are dropped because a write of zero bytes would give n == 0, which the loop
  // treats as a failure.
  for (auto p : pieces) {
    if (!p.empty()) left.emplace_back(p.data(), p.size());
  }
  // The writing loop races a timer; `written` survives the loop's
  // cancellation, so a stop part-way is known either way.
  auto loop = [&]() -> async::awaitable<void> {
    std::size_t first = 0;  // the first buffer of `left` not yet all written
    while (first < left.size()) {
      auto [ec, n] =
          co_await fd_->async_write_some(std::span<const asio::const_buffer>(left).subspan(first), use_nothrow);
      if (ec) {
        failure = asio_error(ProcessError::Kind::Io, "write failed", ec);
        co_return;
      }
      if (n == 0) {
        failure = ProcessError{ProcessError::Kind::WriteZero, "failed to write whole buffer", 0};
        co_return;
      }
      written += n;
      // Moves past the n bytes just written, which may end inside a piece. With pieces of 3 and 5
      // bytes and n = 4, the first is used up and `first` becomes 1, then the second is advanced
      // by 1 and its last 4 bytes go into the next write.
      while (n > 0 && first < left.size()) {
        const std::size_t here = std::min(n, left[first].size());
        left[first] += here;
        n -= here;
        if (left[first].size() == 0) ++first;
      }
    }
  };

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait_timer = [&]() -> async::awaitable<void> {
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  };
  // The first side to finish cancels the other, and the operator resumes here only after both have
  // ended. The references that the two lambdas hold into this frame therefore stay valid. Index 0
  // means the loop ended first, index 1 the timer.
  auto result = co_await (loop() || wait_timer());
  // The cancelled loop has left an "aborted" error in `failure`, which is replaced by the timeout
  // here. If the last byte went out just as the timer fired, written equals total and the call
  // still succeeds.
  if (result.index() == 1 && written < total) {
    failure = ProcessError{
        ProcessError::Kind::TimedOut,
        "write timed out after " + async::format_duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit)),
        0};
  }
  if (failure) {
    // The reader now holds the start of a message without its end, so anything written later would
    // be taken for the rest of it.
    if (written > 0 && written < total) broken_ = true;
    co_return std::unexpected(std::move(*failure));
  }
  co_return vorn::Result<void, ProcessError>{};
}

// ---- LineReader ----------------------------------------------------------

LineReader::LineReader(PipeReader reader, std::size_t max_line) : reader_(std::move(reader)), max_line_(max_line) {}

// Works on buffered bytes only and never reads. std::nullopt asks the caller for more data; a
// Result holds a line without its newline, an empty optional for the end of input, or the
// LineTooLong error. start_ is where the current line begins, and scanned_ counts the bytes after
// start_ already searched for a newline, so a line that arrives in many chunks is not searched
// from its beginning each time.
std::optional<LineReader::Result> LineReader::try_take_line() {
  for (;;) {
    const char* base = buffer_.data() + start_;
    const std::size_t avail = buffer_.size() - start_;
    if (scanned_ < avail) {
      const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<const char*>(nl) - base;
        // Reaching a newline ends the discarding, whatever happens to the line itself, so the next
        // line is read normally.
        const bool was_discarding = std::exchange(discarding_, false);
        std::string line;
        if (!was_discarding && len <= max_line_) line.assign(base, len);
        start_ += len + 1;
        scanned_ = 0;
        if (was_discarding) continue;  // the tail of an over-long line
        if (len > max_line_) return Result(std::unexpected(too_long()));
        return Result(std::optional<std::string>(std::move(line)));
      }
      scanned_ = avail;
    }
    if (discarding_) {
      // Nothing of an over-long line is kept.
      buffer_.clear();
      start_ = scanned_ = 0;
    } else if (avail > max_line_) {
      // The error is reported as soon as the line is known to be too long, and just once. With
      // max_line_ = 4 and "abcdefg" buffered, the error is returned and the bytes are dropped;
      // when "hi\nok\n" follows, "hi" is skipped as the tail and "ok" is the next line.
      discarding_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return Result(std::unexpected(too_long()));
    }
    if (!eof_) return std::nullopt;
    // At end of file, with nothing left or only the tail of a line already reported, the input is
    // over. eof_ stays set, so further calls give the same answer.
    if (buffer_.size() == start_ || discarding_) {
      buffer_.clear();
      start_ = scanned_ = 0;
      discarding_ = false;
      return Result(std::optional<std::string>{});
    }
    // The input ended without a newline, and what remains counts as the last line. Its length was
    // checked against max_line_ above.
    std::string line(buffer_.data() + start_, buffer_.size() - start_);
    buffer_.clear();
    start_ = scanned_ = 0;
    return Result(std::optional<std::string>(std::move(line)));
  }
}

ProcessError LineReader::too_long() const {
  return ProcessError{ProcessError::Kind::LineTooLong, "line exceeds " + std::to_string(max_line_) + " bytes"};
}

namespace {
// make_room grows the buffer by this much and both fill functions pass the same length to the
// read, so the two must stay equal.
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

// Returns the offset where new bytes belong. The kChunk bytes after it are only filler until a
// read overwrites them, so the caller must shrink the buffer to what really arrived, also on
// failure; otherwise the filler would be taken for input.
std::size_t LineReader::make_room() {
  // Compact first so the buffer holds at most one line plus a chunk.
  if (start_ > 0) {
    // scanned_ needs no change here, because it counts from start_ and not from the beginning of
    // the buffer.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  return old;
}

// Gives true when there is something new for try_take_line to look at, which includes reaching end
// of file, and false when a read would have to wait.
vorn::Result<bool, ProcessError> LineReader::try_fill() {
  if (eof_) return true;
  const std::size_t old = make_room();
  auto n = reader_.try_read_some(std::span<char>(buffer_.data() + old, kChunk));
  if (!n || !*n) {
    buffer_.resize(old);
    if (!n) return std::unexpected(std::move(n.error()));
    return false;
  }
  buffer_.resize(old + **n);
  if (**n == 0) eof_ = true;
  return true;
}

// Like try_fill, but suspends until data or end of file arrives. A read of zero bytes sets eof_,
// after which neither function touches the pipe again.
async::awaitable<vorn::Result<void, ProcessError>> LineReader::fill() {
  if (eof_) co_return vorn::Result<void, ProcessError>{};
  const std::size_t old = make_room();
  auto n = co_await reader_.read_some(std::span<char>(buffer_.data() + old, kChunk));
  if (!n) {
    buffer_.resize(old);
    co_return std::unexpected(std::move(n.error()));
  }
  buffer_.resize(old + *n);
  if (*n == 0) eof_ = true;
  co_return vorn::Result<void, ProcessError>{};
}

// Tries the cheap steps first: a line already buffered, then a read that does not wait, and only
// then one that suspends. A LineTooLong error is not final, and the next call goes on with the
// line after it. End of input comes back as an empty optional.
async::awaitable<LineReader::Result> LineReader::read_line() {
  for (;;) {
    if (auto r = try_take_line()) co_return std::move(*r);
    auto now = try_fill();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) continue;
    auto filled = co_await fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
}

namespace {

// The child's ends of its standard streams (-1: not piped).
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// What posix_spawnp does for Child::spawn, by hand, so that the child can
// ask to die with its parent first; posix_spawn has no attribute for that.
// Between fork and exec only async-signal-safe calls are made. 0 or the
// errno of the failed start, as posix_spawnp gives it.
int fork_exec(pid_t& pid, const SpawnOptions& options, const ChildFds& fds, const std::string& cwd,
              const std::vector<char*>& argv, const std::vector<char*>& envp) {
  // Carries the errno of a failed start from the child to the parent. Both ends are close-on-exec,
  // so a successful exec closes the child's write end and the parent reads end of file instead of
  // a number.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before the fork, so that the child can tell whether its parent is still the process that
  // started it.
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    const auto fail = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is only sent for a parent that dies after prctl. This check covers one that
    // died between fork and prctl.
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    const auto wire = [&](Stdio mode, int fd, int target, int flags) {
      if (mode == Stdio::Pipe) {
        // The pipe can already sit on the target number, for example on 0 when the parent itself
        // runs with standard input closed. dup2 onto the same number changes nothing and would
        // leave close-on-exec set, so the stream would vanish at exec; the flag is cleared by hand
        // instead.
        if (fd == target) {
          if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
        } else if (::dup2(fd, target) < 0) {
          fail(errno);
        }
      } else if (mode == Stdio::Null) {
        const int null = ::open("/dev/null", flags);
        if (null < 0) fail(errno);
        if (null != target) {
          if (::dup2(null, target) < 0) fail(errno);
          ::close(null);
        }
      }
    };
    wire(options.stdin_mode, fds.in, STDIN_FILENO, O_RDONLY);
    wire(options.stdout_mode, fds.out, STDOUT_FILENO, O_WRONLY);
    wire(options.stderr_mode, fds.err, STDERR_FILENO, O_WRONLY);
    // Comes before the exec, so a relative program path containing a slash is looked up from the
    // new directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    if (::setpgid(0, 0) != 0) fail(errno);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself, but ignored ones stay ignored, hence the explicit
    // loop. It runs before the mask is cleared, so that a signal held back until then cannot run
    // one of the parent's handlers in the child. SIGKILL and SIGSTOP cannot be changed and are
    // left out.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(options.program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n = 0;
  // Blocks until the child has either reached exec or reported an error. The parent's own write
  // end had to be closed first, or end of file would never come.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;
  siginfo_t info{};
  // A child that failed to start is reaped at once, since no Child object will exist to do it. The
  // pid is then cleared because it no longer belongs to us.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pid = -1;
  return error;
}

}  // namespace

// ---- Child ---------------------------------------------------------------

vorn::Result<Child, ProcessError> Child::spawn(asio::any_io_executor executor, const SpawnOptions& options) {
  // A child that closes its input must not kill us with SIGPIPE on the next
  // write; the write fails with EPIPE instead. Children get the default back.
  static std::once_flag sigpipe_once;
  // Only the default disposition is replaced; a handler that the host program has installed is
  // left alone.
  std::call_once(sigpipe_once, [] {
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
  Pipe in, out, err;
  auto cleanup = [&] {
    in.close_both();
    out.close_both();
    err.close_both();
  };
  // Returns false with errno set by pipe2. Close-on-exec keeps these descriptors out of other
  // children started meanwhile; the copy made on the standard stream number does not inherit that
  // flag.
  auto make_pipe = [&](Stdio mode, Pipe& p) -> bool {
    if (mode != Stdio::Pipe) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
  };
  if (!make_pipe(options.stdin_mode, in) || !make_pipe(options.stdout_mode, out) ||
      !make_pipe(options.stderr_mode, err)) {
    // Saved first, because the close calls in cleanup may change errno.
    const int e = errno;
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "failed to create pipe", e));
  }

  // These actions and attributes serve posix_spawnp only. fork_exec carries out the same steps by
  // hand, so a change to the streams, directory, group or signals has to be made in both places.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Release {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Release() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } release_spawn{&actions, &attr};

  // A mode other than Pipe or Null adds no action, which leaves the child with the parent's
  // stream.
  auto wire = [&](Stdio mode, int child_end, int target, int flags) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  wire(options.stdin_mode, in.read, STDIN_FILENO, O_RDONLY);
  wire(options.stdout_mode, out.write, STDOUT_FILENO, O_WRONLY);
  wire(options.stderr_mode, err.write, STDERR_FILENO, O_WRONLY);
  // Stays empty when no directory is given, which fork_exec takes as "do not change directory".
  std::string cwd_text;
  if (options.cwd) {
    cwd_text = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
  }

  // A group of its own, default signal dispositions and an empty mask, so
  // that what the parent ignores or blocks (SIGPIPE, SIGCHLD) does not leak in.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv and envp hold bare pointers into the strings of args and env, so neither vector may
  // change until the child has been started. The program name comes first, as argv[0].
  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  args.push_back(options.program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = environment_for(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Both ways return 0 or an errno value, so one error path serves them. With die_with_parent the
  // start goes through fork_exec, which can arm the parent-death signal.
  const int rc = options.die_with_parent
                     ? fork_exec(pid, options, ChildFds{in.read, out.write, err.write}, cwd_text, argv, envp)
                     : posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) {
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "failed to start `" + options.program + "`", rc));
  }
  // Our own child, not yet reaped: its pid cannot have been reused.
  const int pidfd = open_pidfd(pid);
  // Without a pidfd the child could not be managed, so it is not left running: its whole group is
  // killed and the leader reaped before the error is returned.
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "pidfd_open failed", e));
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  // From here on the Child owns the process, and dropping it kills the group and gets the leader
  // reaped.
  Child child;
  child.pid_ = pid;
  child.pidfd_ = pidfd;
  child.executor_ = executor;
  // Close the child's ends here; keep ours, non-blocking for the reactor.
  if (in.read >= 0) ::close(in.read);
  // As long as we held a copy of the child's write end, our reader would not see end of file after
  // the child exits.
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  if (in.write >= 0) {
    // Each pipe end has its own open file, so making ours non-blocking leaves the child's end
    // blocking, as ordinary programs expect.
    set_nonblocking(in.write);
    child.stdin_.emplace(executor, in.write);
  }
  if (out.read >= 0) {
    set_nonblocking(out.read);
    child.stdout_.emplace(executor, out.read);
  }
  if (err.read >= 0) {
    set_nonblocking(err.read);
    child.stderr_.emplace(executor, err.read);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      executor_(std::move(other.executor_)),
      exit_watch_(std::move(other.exit_watch_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // Moving from an optional leaves it engaged with an emptied value. The reset makes a later
  // take_stdin() and the like on the old object return nothing instead of a dead stream.
  other.stdin_.reset();
  other.stdout_.reset();
  other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and handed over for reaping before its pid is overwritten.
    // The check for self-assignment keeps this from ending the very child that is to be kept.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    executor_ = std::move(other.executor_);
    exit_watch_ = std::move(other.exit_watch_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
  }
  return *this;
}

Child::~Child() { release(); }

// Kills the group even when the leader has already exited, which ends descendants it left behind.
// After shutdown() has reaped the leader no signal is sent, because the group id may belong to
// someone else by then. It does not wait, and calling it again does nothing.
void Child::release() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  exit_watch_.reset();
  if (pidfd_ < 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the leader has not exited yet, and si_pid then
    // stays 0. In that case the background thread takes over the pidfd.
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      ::close(pidfd_);
    } else {
      reap_in_background(pidfd_);
    }
  } else {
    ::close(pidfd_);
  }
  pidfd_ = -1;
  pid_ = -1;
}

// The exchange leaves the member empty, so the stream now belongs to the caller and a second call
// returns nothing. Dropping the Child no longer closes a stream that was taken.
std::optional<PipeWriter> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

// An empty optional means the child is still running. The status is remembered once known, so
// later calls answer from it, even after the leader has been reaped.
vorn::Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (pidfd_ < 0) return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  siginfo_t info{};
  // WNOWAIT: the leader stays a zombie and keeps its group id reserved.
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(os_error(ProcessError::Kind::Io, "waitid failed", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  return status_;
}

// Checks for the exit, then suspends until the pidfd becomes readable, which happens when the
// process exits, and checks again. It does not reap the leader: signal_group() stays usable
// afterwards, and shutdown() or the destructor does the reaping.
async::awaitable<vorn::Result<ExitStatus, ProcessError>> Child::wait() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) co_return **now;
    // A wait from another event loop than the first one's gets a watch of
    // its own, which it drops when it ends.
    std::unique_ptr<Descriptor> own;
    Descriptor* watch = exit_watch_.get();
    if (watch == nullptr || watch->get_executor() != executor) {
      // A descriptor of its own, not a copy of ours: a copy shares the open
      // file, which the reactor makes non-blocking, and the blocking wait
      // that reaps a dropped Child would then fail at once and leave a
      // zombie. The leader is not reaped yet, so its pid is still ours; a
      // pidfd is close-on-exec, so children started meanwhile do not get it.
      const int fd = open_pidfd(pid_);
      if (fd < 0) co_return std::unexpected(os_error(ProcessError::Kind::Io, "pidfd_open failed", errno));
      auto& slot = watch == nullptr ? exit_watch_ : own;
      slot = std::make_unique<Descriptor>(executor, fd);
      watch = slot.get();
    }
    // Starting the wait re-arms the registration, so an exit that came while
    // no wait was pending is reported at once.
    auto [ec] = co_await watch->async_wait(Descriptor::wait_read, use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ProcessError::Kind::Io, "wait failed", ec));
  }
}

// Still works after the leader has exited but before it is reaped, and then reaches the group
// members left behind. Once reaped_ is set it refuses, since the number could by then name a
// different group.
vorn::Result<void, ProcessError> Child::signal_group(int signal) {
  if (pidfd_ < 0 || reaped_) {
    return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  }
  if (::kill(-pid_, signal) != 0) {
    return std::unexpected(os_error(ProcessError::Kind::Io, "kill failed", errno));
  }
  return {};
}

vorn::Result<void, ProcessError> Child::kill_group() { return signal_group(SIGKILL); }

// Kills the group and waits up to limit for the leader to exit. True means that it has exited and
// is reaped, false that the limit ran out. Calling it again after a success sends no signal and
// returns true from the remembered status.
async::awaitable<vorn::Result<bool, ProcessError>> Child::shutdown(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (pidfd_ < 0) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  if (!reaped_) {
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      // The group may be gone already (leader reaped elsewhere is impossible,
      // so this is a permission problem); fall back to the leader alone.
      (void)pidfd_signal(pidfd_, SIGKILL);
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waiter = [this]() -> async::awaitable<vorn::Result<ExitStatus, ProcessError>> { co_return co_await wait(); };
  auto wait_timer = [&]() -> async::awaitable<void> {
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  };
  auto result = co_await (waiter() || wait_timer());
  if (result.index() == 1) co_return false;  // the destructor reaps it later
  auto& st = std::get<0>(result);
  if (!st) co_return std::unexpected(std::move(st.error()));
  // wait() left the zombie in place, and this waitid without WNOWAIT removes it. From then on the
  // group id is no longer reserved, and reaped_ stops further signals to it.
  if (!reaped_) {
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    reaped_ = true;
  }
  co_return true;
}

// ---- synchronous runs ------------------------------------------------------

vorn::Result<Collected, CollectError> run_collect(SpawnOptions options, std::size_t max_stdout) {
  using Stage = CollectError::Stage;
  // Only stdout is read here. A piped stdin would have no one to feed it and a piped stderr no one
  // to drain it, so the child could block on them; both become /dev/null instead.
  options.stdout_mode = Stdio::Pipe;
  if (options.stdin_mode == Stdio::Pipe) options.stdin_mode = Stdio::Null;
  if (options.stderr_mode == Stdio::Pipe) options.stderr_mode = Stdio::Null;
  // Declared before the child and its streams so that it is destroyed after them, as their
  // descriptors are registered with it.
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), options);
  if (!child) return std::unexpected(CollectError{Stage::Start, std::move(child.error())});
  auto out = std::move(*child->take_stdout());
  return async::block_on(ctx, [&]() -> async::awaitable<vorn::Result<Collected, CollectError>> {
    Collected collected;
    std::array<char, 4096> buffer;
    while (collected.out.size() < max_stdout) {
      // Never asks for more than the rest of the allowance. With max_stdout = 5000, the first read
      // asks for 4096 bytes and, if it gets them all, the next asks for 904.
      const std::size_t want = std::min(buffer.size(), max_stdout - collected.out.size());
      auto n = co_await out.read_some(std::span(buffer.data(), want));
      if (!n) co_return std::unexpected(CollectError{Stage::Read, std::move(n.error())});
      if (*n == 0) break;
      collected.out.append(buffer.data(), *n);
    }
    // Reaching max_stdout is enough; no further read checks whether the output ended exactly
    // there. The child is killed rather than waited for, and no exit status is recorded.
    if (collected.out.size() >= max_stdout) {
      collected.over_limit = true;
      (void)co_await child->shutdown(std::chrono::seconds(5));
      co_return collected;
    }
    // A non-zero exit or a death by signal is not an error here; it is returned in status.
    // Descendants still in the group are killed when `child` goes out of scope.
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(CollectError{Stage::Wait, std::move(status.error())});
    collected.status = *status;
    co_return collected;
  }());
}

namespace {

// End of file comes only when every holder of the write end has closed it, so a descendant that
// inherited the stream keeps this waiting after the child itself has exited.
async::awaitable<vorn::Result<std::string, ProcessError>> drain(PipeReader& reader) {
  std::string out;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await reader.read_some(std::span(buffer.data(), buffer.size()));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

}  // namespace

vorn::Result<Captured, CaptureError> run_capture(SpawnOptions options, std::string_view input,
                                                 std::optional<std::chrono::steady_clock::duration> limit,
                                                 const std::function<void()>& every_second) {
  using Stage = CaptureError::Stage;
  using namespace asio::experimental::awaitable_operators;
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), options);
  if (!child) return std::unexpected(CaptureError{Stage::Start, std::move(child.error())});
  auto in = std::move(*child->take_stdin());
  auto out = std::move(*child->take_stdout());
  auto err = std::move(*child->take_stderr());
  auto run = [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    auto feed = [&]() -> async::awaitable<vorn::Result<void, ProcessError>> {
      // No limit of our own: the child bounds its own work.
      auto written = co_await in.write_all(input, std::chrono::hours(24 * 365));
      // Gives the child end of file on its input; a program that reads until the end would
      // otherwise never finish.
      in.close();
      // A child that took less than all of its input is not waited for: its
      // group is ended so that the output streams close.
      if (!written) (void)child->kill_group();
      co_return written;
    };
    // All three run at once. Writing the whole input before reading could deadlock, with the child
    // stuck on a full output pipe and us on a full input pipe. Failures come back as values, not
    // exceptions, so a failed side does not cancel the others, and each result is checked below
    // with the write error first.
    auto [written, collected_out, collected_err] = co_await (feed() && drain(out) && drain(err));
    if (!written) co_return std::unexpected(CaptureError{Stage::Write, std::move(written.error())});
    if (!collected_out) co_return std::unexpected(CaptureError{Stage::Wait, std::move(collected_out.error())});
    if (!collected_err) co_return std::unexpected(CaptureError{Stage::Wait, std::move(collected_err.error())});
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(CaptureError{Stage::Wait, std::move(status.error())});
    co_return Captured{*status, std::move(*collected_out), std::move(*collected_err)};
  };
  auto watched = [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    if (!every_second) co_return co_await run();
    // Ends only when the run is done and cancels it.
    auto ticks = [&]() -> async::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        // Set again after each callback, so the next second is counted from the callback's return.
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec) co_return;
        every_second();
      }
    };
    auto first = co_await (run() || ticks());
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::unexpected(
        CaptureError{Stage::Wait, ProcessError{ProcessError::Kind::Io, "the wait for the child was cut short"}});
  };
  // Without a limit the call lasts until the child has closed its outputs and exited, or a step
  // fails.
  if (!limit) return async::block_on(ctx, watched());
  return async::block_on(ctx, [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto expire = [&]() -> async::awaitable<void> {
      // The result of the wait is ignored, so the kill is also sent when the run finishes first
      // and cancels the timer. Nothing has reaped the leader by then, so the group id is still its
      // own.
      auto [ec] = co_await timer.async_wait(use_nothrow);
      (void)ec;
      // Ends the group's hold on the pipes, so the run stops whether or not
      // each of its waits takes the cancellation.
      (void)child->kill_group();
    };
    auto first = co_await (watched() || expire());
    // A run that finished in time returns its own result, whether good or bad. Otherwise the child
    // is given a short while to be reaped before the timeout is reported.
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    (void)co_await child->shutdown(std::chrono::seconds(5));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
    co_return std::unexpected(CaptureError{
        Stage::Wait, ProcessError{ProcessError::Kind::TimedOut, "still running after " + async::format_duration(ms) +
                                                                    ", so its process group was killed"}});
  }());
}

// ---- /proc ---------------------------------------------------------------

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string text;
    // A process that ended after its directory entry was read has no stat line left and is
    // skipped.
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Parsing starts after the last ')'. From "42 (a) b) S 1 40" the rest is " S 1 40", which
    // gives state S, parent 1 and group 40; splitting the whole line at spaces would take "b)" for
    // the state.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // Zombies and dead processes are left out, so an exited leader that has not been reaped does
    // not count as live.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::atol(name)));
  }
  closedir(dir);
  return out;
}

}  // namespace vorn::platform::process
