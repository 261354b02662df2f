/*
 * Starts programs by fork and exec and reports the errno that stopped a start, with helpers for
 * argument arrays, re-running the current executable, pidfds and exit results. start_program
 * forks, and the child in become either turns into the new program or writes an errno to a
 * close-on-exec pipe; the parent reads that pipe and takes end of file as a successful start.
 * StartSpec holds ready-made pointers, so strings and arrays are built before the fork and must
 * stay alive until start_program returns.
 */
#include "platform/process/start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace vorn::platform::process {

namespace detail {

namespace {

// The child's side, between fork and exec: async-signal-safe calls only.
// Reports the errno of a failed step on `report` and ends the child.
[[noreturn]] void become(const StartSpec& spec, pid_t parent, int report) {
  const auto fail = [&](int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // The parent's handlers must not run here (an event loop's signal pipe is
  // shared with it): defaults first, while every signal is still blocked.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Exec resets caught signals by itself but keeps ignored ones ignored, so this loop also stops a
  // parent's ignored SIGPIPE from passing to the program.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (spec.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  }
  // Every source out of the way of the slots first, so that placing one
  // cannot overwrite another that is still to be placed.
  std::array<int, 4> moved{};
  for (std::size_t slot = 0; slot < spec.fds.size(); ++slot) {
    moved[slot] = spec.fds[slot];
    // F_DUPFD_CLOEXEC picks a free descriptor from 10 up, clear of the slots, and exec closes it.
    // With fds starting {5, 0}, placing 5 in slot 0 directly would destroy the 0 meant for slot 1.
    if (spec.fds[slot] >= 0 && (moved[slot] = ::fcntl(spec.fds[slot], F_DUPFD_CLOEXEC, 10)) < 0) fail(errno);
  }
  for (std::size_t slot = 0; slot < spec.fds.size(); ++slot) {
    const int target = static_cast<int>(slot);
    if (moved[slot] >= 0) {
      if (::dup2(moved[slot], target) < 0) fail(errno);
    } else if (moved[slot] == kDevNull) {
      const int null = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (null < 0) fail(errno);
      if (null != target && ::dup2(null, target) < 0) fail(errno);
      // If the slot was closed, open may return the slot itself; no dup2 then drops close-on-exec,
      // so it is cleared by hand.
      if (null == target && ::fcntl(target, F_SETFD, 0) != 0) fail(errno);
    }
  }
  if (spec.cwd != nullptr && ::chdir(spec.cwd) != 0) fail(errno);
  // Done before exec, so the new group exists by the time the parent sees the exec close the pipe.
  if (spec.grouping == Grouping::NewGroup && ::setpgid(0, 0) != 0) fail(errno);
  if (spec.grouping == Grouping::NewSession && ::setsid() < 0) fail(errno);
  // The signal mask survives exec, so it is emptied here, after the handlers are back to their
  // defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvpe(spec.program, spec.argv, spec.envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

int start_program(const StartSpec& spec, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::fork();
  if (pid == 0) become(spec, parent, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int error = 0;
  ssize_t n = 0;
  // The parent's own write end is closed by now; if it were open, read would never see the end of
  // file that a successful exec brings.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;  // closed by the exec
  siginfo_t info{};
  // Reaps the failed child, so that no zombie is left behind for a caller who gets pid -1.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pid = -1;
  return error != 0 ? error : EIO;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path of the file mapped at `address`, from /proc/self/maps.
std::optional<std::string> mapped_file(std::uintptr_t address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  std::optional<std::string> found;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (!found && ::getline(&line, &capacity, maps) > 0) {
    unsigned long start = 0;
    unsigned long end = 0;
    int path_at = 0;
    // start-end perms offset dev inode path
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 || path_at == 0) continue;
    // The end address is exclusive, and mappings without a file, such as [heap], have no path that
    // starts with a slash.
    if (address < start || address >= end || line[path_at] != '/') continue;
    std::string path(line + path_at);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    found = std::move(path);
  }
  std::free(line);
  (void)std::fclose(maps);
  return found;
}

}  // namespace

// Finds the file this function's own code is mapped from and compares it with /proc/self/exe.
// After a start like "ld.so app" the latter names the loader, so the two differ and the app's path
// is returned; nullopt means they match or a lookup failed.
std::optional<std::string> loaded_through_loader() {
  struct stat exe{};
  struct stat program{};
  const auto path = mapped_file(reinterpret_cast<std::uintptr_t>(&loaded_through_loader));
  if (!path || ::stat("/proc/self/exe", &exe) != 0 || ::stat(path->c_str(), &program) != 0) return std::nullopt;
  if (same_file(exe, program)) return std::nullopt;
  return path;
}

// With args {app, -v} and program /opt/app the result is {ld.so, --argv0, app, /opt/app, -v};
// without a program, args pass through unchanged.
std::vector<std::string> self_start_argv(std::vector<std::string> args, const std::optional<std::string>& program) {
  if (!program) return args;
  // The loader's own options: the name the program sees first, then the
  // program's file and its arguments.
  std::vector<std::string> argv{"ld.so", "--argv0", args.empty() ? *program : args.front(), *program};
  if (!args.empty())
    argv.insert(argv.end(), std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  return argv;
}

int start_self(std::vector<std::string> args, std::vector<std::string> env, const std::array<int, 4>& fds,
               Grouping grouping, pid_t& pid) {
  std::vector<std::string> all = self_start_argv(std::move(args), loaded_through_loader());
  CStrings argv(all);
  CStrings envp(env);
  StartSpec spec;
  // When the loader was started explicitly, this link names the loader, which is why argv then
  // carries its options.
  spec.program = "/proc/self/exe";
  spec.argv = argv.data();
  spec.envp = envp.data();
  spec.fds = fds;
  spec.grouping = grouping;
  return start_program(spec, pid);
}

// Stores pointers into the given strings, not copies, so changing or destroying them leaves the
// array dangling. The closing null is how exec finds the end.
CStrings::CStrings(std::vector<std::string>& strings) {
  pointers_.reserve(strings.size() + 1);
  for (auto& s : strings) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

ProcessError os_error(ProcessError::Kind kind, std::string_view what, int err) {
  return ProcessError{kind, std::string(what) + ": " + std::strerror(err), err};
}

ProcessError asio_error(ProcessError::Kind kind, std::string_view what, const boost::system::error_code& ec) {
  // Only system category values are errno numbers; for others, such as asio's own end of file, the
  // code is 0 and just the text is kept.
  const int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return ProcessError{kind, std::string(what) + ": " + ec.message(), err};
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  // si_status holds the exit code after a normal exit and a signal number otherwise, so just one
  // of code and signal is filled in.
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Takes over pidfd and closes it when the wait ends, so the caller must not use it afterwards.
void reap_in_background(int pidfd) {
  std::thread([pidfd] {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }).detach();
}

}  // namespace detail

std::vector<std::string> environment_for(const SpawnOptions& options) {
  // Keeps the parent's order for inherited names; replaced or added names
  // follow in the order they were set.
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto unset = [&](std::string_view name) {
    return std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
  };
  auto overridden = [&](std::string_view name) {
    return std::any_of(options.set_env.begin(), options.set_env.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  if (!options.clear_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto name = name_of(entry);
      // unset_env filters inherited names only; a name that is also in set_env still gets its
      // value.
      if (unset(name) || overridden(name)) continue;
      env.emplace_back(entry);
    }
  }
  // Last pair of a name wins, placed where that name was first set.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Setting A=1, B=2, A=3 yields A=3, B=2.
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

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) {
    // With a known name the text reads like "signal 9 (Killed)".
    const char* name = strsignal(*signal);
    return "signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  return "unknown status";
}

}  // namespace vorn::platform::process
