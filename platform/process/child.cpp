#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/wait.h>

#include "platform/process/process.hpp"
#include "platform/process/start.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/process/supervisor_link.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::process {

using async::use_nothrow;
using detail::asio_error;
using detail::os_error;

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

ProcessError no_child() { return ProcessError{ProcessError::Kind::Closed, "no child process"}; }

ProcessError supervisor_ended() {
  return ProcessError{ProcessError::Kind::Io, "the supervisor that started it ended", 0};
}

// A child that closes its input must not kill us with SIGPIPE on the next
// write; the write fails with EPIPE instead. Children get the default back.
void ignore_sigpipe_once() {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] {
    struct sigaction current{};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace

vorn::Result<Child, ProcessError> Child::spawn(asio::any_io_executor executor, const SpawnOptions& options) {
  ignore_sigpipe_once();
  if (options.supervisor) {
    if (auto started = options.supervisor->start(executor, options)) return std::move(*started);
  }
  return spawn_here(executor, options);
}

async::awaitable<vorn::Result<Child, ProcessError>> Child::start(asio::any_io_executor executor, SpawnOptions options) {
  ignore_sigpipe_once();
  if (options.supervisor) {
    // The options hold the supervisor for as long as the wait.
    if (auto started = co_await options.supervisor->start_async(executor, options)) co_return std::move(*started);
  }
  co_return spawn_here(executor, options);
}

vorn::Result<Child, ProcessError> Child::spawn_here(asio::any_io_executor executor, const SpawnOptions& options) {
  Pipe in, out, err;
  auto cleanup = [&] {
    in.close_both();
    out.close_both();
    err.close_both();
  };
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
    const int e = errno;
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "failed to create pipe", e));
  }
  const auto slot = [](Stdio mode, int child_end) {
    if (mode == Stdio::Pipe) return child_end;
    return mode == Stdio::Null ? detail::kDevNull : detail::kLeave;
  };

  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  args.push_back(options.program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto env = environment_for(options);
  detail::CStrings argv(args);
  detail::CStrings envp(env);
  std::string cwd_text;
  if (options.cwd) cwd_text = options.cwd->string();
  detail::StartSpec spec;
  spec.program = options.program.c_str();
  spec.argv = argv.data();
  spec.envp = envp.data();
  spec.fds = {slot(options.stdin_mode, in.read), slot(options.stdout_mode, out.write),
              slot(options.stderr_mode, err.write), detail::kLeave};
  spec.cwd = options.cwd ? cwd_text.c_str() : nullptr;
  spec.grouping = options.own_group ? detail::Grouping::NewGroup : detail::Grouping::Same;
  // Meant for a supervisor that is gone: still not to outlive us.
  spec.die_with_parent = options.die_with_parent || options.supervisor != nullptr;

  pid_t pid = -1;
  const int rc = detail::start_program(spec, pid);
  if (rc != 0) {
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "failed to start `" + options.program + "`", rc));
  }
  // Our own child, not yet reaped: its pid cannot have been reused.
  const int pidfd = detail::open_pidfd(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(options.own_group ? -pid : pid, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    cleanup();
    return std::unexpected(os_error(ProcessError::Kind::Spawn, "pidfd_open failed", e));
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  Child child;
  child.pid_ = pid;
  child.pidfd_ = pidfd;
  child.own_group_ = options.own_group;
  child.executor_ = executor;
  // Close the child's ends here; keep ours, non-blocking for the reactor.
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  if (in.write >= 0) {
    detail::set_nonblocking(in.write);
    child.stdin_.emplace(executor, in.write);
  }
  if (out.read >= 0) {
    detail::set_nonblocking(out.read);
    child.stdout_.emplace(executor, out.read);
  }
  if (err.read >= 0) {
    detail::set_nonblocking(err.read);
    child.stderr_.emplace(executor, err.read);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(other.reaped_),
      own_group_(other.own_group_),
      supervisor_(std::move(other.supervisor_)),
      status_(other.status_),
      executor_(std::move(other.executor_)),
      exit_watch_(std::move(other.exit_watch_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.stdin_.reset();
  other.stdout_.reset();
  other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = other.reaped_;
    own_group_ = other.own_group_;
    supervisor_ = std::move(other.supervisor_);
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

void Child::release() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  exit_watch_.reset();
  if (supervisor_) {
    // Once the supervisor is gone the leader may have been reaped elsewhere:
    // its group id is no longer ours to signal. The supervisor reaps it.
    if (pid_ > 0 && supervisor_->alive && supervisor_->running.contains(pid_)) {
      ::kill(-pid_, SIGKILL);
      supervisor_->release(pid_);
    }
    supervisor_.reset();
    pid_ = -1;
    return;
  }
  if (pidfd_ < 0) return;
  if (!reaped_) {
    ::kill(signal_target(), SIGKILL);
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      ::close(pidfd_);
    } else {
      detail::reap_in_background(pidfd_);
    }
  } else {
    ::close(pidfd_);
  }
  pidfd_ = -1;
  pid_ = -1;
}

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

vorn::Result<std::optional<ExitStatus>, ProcessError> Child::try_wait_supervised() {
  if (pid_ <= 0) return std::unexpected(no_child());
  const auto it = supervisor_->running.find(pid_);
  if (it != supervisor_->running.end() && it->second) return it->second;
  if (!supervisor_->alive || it == supervisor_->running.end()) return std::unexpected(supervisor_ended());
  return std::optional<ExitStatus>{};
}

async::awaitable<vorn::Result<ExitStatus, ProcessError>> Child::wait_supervised() {
  auto link = supervisor_;
  auto changes = link->tick.subscribe();
  for (;;) {
    auto now = try_wait_supervised();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) co_return **now;
    // A wait cut short ends here, as a direct child's does.
    if (auto changed = co_await changes.changed(); !changed) {
      co_return std::unexpected(ProcessError{ProcessError::Kind::Io, "wait failed: " + changed.error().message(), 0});
    }
  }
}

vorn::Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  if (supervisor_) return try_wait_supervised();
  if (pidfd_ < 0) return std::unexpected(no_child());
  siginfo_t info{};
  // WNOWAIT: the leader stays a zombie and keeps its group id reserved.
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(os_error(ProcessError::Kind::Io, "waitid failed", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = detail::status_from(info);
  return status_;
}

async::awaitable<vorn::Result<ExitStatus, ProcessError>> Child::wait() {
  if (supervisor_) co_return co_await wait_supervised();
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
      const int fd = detail::open_pidfd(pid_);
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

vorn::Result<void, ProcessError> Child::signal_group(int signal) {
  const bool ours =
      supervisor_ ? pid_ > 0 && supervisor_->alive && supervisor_->running.contains(pid_) : pidfd_ >= 0 && !reaped_;
  if (!ours) return std::unexpected(no_child());
  if (::kill(signal_target(), signal) != 0) {
    return std::unexpected(os_error(ProcessError::Kind::Io, "kill failed", errno));
  }
  return {};
}

vorn::Result<void, ProcessError> Child::kill_group() { return signal_group(SIGKILL); }

async::awaitable<vorn::Result<bool, ProcessError>> Child::shutdown(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (supervisor_) {
    if (pid_ <= 0) co_return std::unexpected(no_child());
    (void)signal_group(SIGKILL);
  } else {
    if (pidfd_ < 0) co_return std::unexpected(no_child());
    if (!reaped_ && ::kill(signal_target(), SIGKILL) != 0 && errno != ESRCH) {
      // The group may be gone already (leader reaped elsewhere is impossible,
      // so this is a permission problem); fall back to the leader alone.
      (void)detail::pidfd_signal(pidfd_, SIGKILL);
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
  // A supervised leader is reaped by the supervisor once released.
  if (!supervisor_ && !reaped_) {
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    reaped_ = true;
  }
  co_return true;
}

}  // namespace vorn::platform::process
