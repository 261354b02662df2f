/*
 * Runs shell commands through a second process, the watcher, which ends them and their descendants
 * when the server goes away. `SessionWatcher::launch` starts this same program again with one end
 * of a socket pair; the server sends spawn and release frames over it, and the watcher answers
 * with started, failed and exited frames. On the server, `State` holds the pending spawns, running
 * commands and unsent frames, and each change bumps a tick that waiting coroutines listen to. An
 * ended command stays a zombie until its handle is released, which keeps its process group id from
 * being reused while the server may still signal it. `start_command` starts a command directly
 * when there is no live watcher.
 */
#include "vorn-dev-mcp/src/lib/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/async/timeout.hpp"
#include "platform/async/watch.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"

namespace vorn::dev_mcp {

namespace process = platform::process;
namespace async = platform::async;
using platform::async::awaitable;

namespace {

constexpr std::string_view kTarget = "vorn_dev_mcp::watcher";

// ---- frames -------------------------------------------------------------
// Both ends are this program on one machine: a frame is its length (native
// 32 bits), a type byte and fields in native byte order.

enum FrameType : char {
  kSpawn = 'S',    // server: id, program, cwd, argv, env, three stream modes; the Pipe ends attached
  kRelease = 'R',  // server: pid; the server signals that group no more
  kStarted = 'P',  // watcher: id, pid
  kFailed = 'F',   // watcher: id, errno
  kExited = 'X',   // watcher: pid, 0 exited or 1 signalled, the code or signal, core dumped
};

// Each kPipe takes one descriptor sent along with the frame. kInherit leaves the watcher's own
// stream in place, which `launch` has opened on /dev/null.
enum StreamMode : std::uint8_t { kInherit = 0, kPipe = 1, kNull = 2 };

// 64 MiB, or 67108864 bytes, for the type byte and the payload together. A longer length is taken
// as a broken stream and ends the connection.
constexpr std::uint32_t kMaxFrame = 64u << 20;

// Builds a frame behind four placeholder bytes, which `finish` fills once the size is known.
// Fields have no tags, so the reading side must take them in the same order and with the same
// types.
class FrameWriter {
 public:
  explicit FrameWriter(char type) : out_(4, '\0') { out_.push_back(type); }
  template <class T>
  void put(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void str(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void strs(const std::vector<std::string>& list) {
    put(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list) str(s);
  }
  std::string finish() && {
    // The length counts the type byte but not itself: a release frame with its 32-bit pid has
    // length 5 and takes 9 bytes.
    const auto length = static_cast<std::uint32_t>(out_.size() - 4);
    std::memcpy(out_.data(), &length, 4);
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Reads fields in order. Once a read runs past the end `ok_` stays false, so a caller may read a
// whole frame and check `ok` once, before it uses a value.
class FrameReader {
 public:
  explicit FrameReader(std::string_view payload) : in_(payload) {}
  template <class T>
  T get() {
    T value{};
    if (in_.size() < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, in_.data(), sizeof value);
    in_.remove_prefix(sizeof value);
    return value;
  }
  std::string str() {
    const auto n = get<std::uint32_t>();
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::vector<std::string> strs() {
    const auto n = get<std::uint32_t>();
    std::vector<std::string> out;
    // Testing `ok_` on each round ends the loop at the first short read, so a bogus count cannot
    // keep it adding empty strings.
    for (std::uint32_t i = 0; ok_ && i < n; ++i) out.push_back(str());
    return out;
  }
  bool ok() const { return ok_; }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// Takes the complete frames off the front of `buffer`: (type, payload).
// False when a frame cannot be one of ours.
template <class F>
bool take_frames(std::string& buffer, F&& on_frame) {
  std::size_t at = 0;
  bool ok = true;
  // A frame that has not fully arrived stays in the buffer, and the next call finds it at the
  // front with more bytes behind it.
  while (ok && buffer.size() - at >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data() + at, 4);
    if (length == 0 || length > kMaxFrame) return false;
    if (buffer.size() - at - 4 < length) break;
    // The payload is a view into `buffer`, so the handler must neither keep it nor touch the
    // buffer. With length 5 the type sits at `at + 4` and the payload is the 4 bytes after it.
    ok = on_frame(buffer[at + 4], std::string_view(buffer).substr(at + 5, length - 1));
    at += 4 + length;
  }
  // Spawn frames carry environments, and `erase` does not clear memory, so the bytes taken are
  // overwritten first.
  platform::secret::secure_wipe(std::span<char>(buffer.data(), at));
  buffer.erase(0, at);
  return ok;
}

// ---- the watcher's side -------------------------------------------------

// This process's children, zombies included: the kernel's list where it
// keeps one, else every process whose parent is this one.
std::vector<pid_t> children_of_self() {
  const pid_t self = ::getpid();
  std::vector<pid_t> kids;
  // The list belongs to a thread, not to the process; the process id names the main thread.
  const std::string list = "/proc/self/task/" + std::to_string(self) + "/children";
  if (const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    pid_t value = 0;
    // Numbers are separated by spaces, so "12 34 " gives 12 and 34. A last number without a space
    // after it is added below the loop.
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
      } else if (value > 0) {
        kids.push_back(value);
        value = 0;
      }
    }
    if (value > 0) kids.push_back(value);
    return kids;
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return kids;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string stat_path = "/proc/" + std::string(name) + "/stat";
    const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since the directory was read; it is then skipped.
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const char* close_paren = std::strrchr(buf, ')');
    // For "71 (a) b) S 40 ..." the last parenthesis is the one before `S`, so the state is S and
    // the parent 40.
    char state = 0;
    int ppid = 0;
    if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      kids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return kids;
}

// Repeats until all is sent, since a stream socket may take a part. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would kill the watcher.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An entry leaves the map when both flags are set, in whichever order they came. Until then the
// pid is not reaped, so the kernel cannot give it to another process.
struct Leader {
  bool reported = false;  // its exit was sent; it stays a zombie until released
  bool released = false;  // the server signals it no more
};

struct SpawnRequest {
  std::uint64_t id = 0;
  std::string program;
  std::string cwd;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::uint8_t modes[3] = {kNull, kNull, kNull};
};

// Forks and executes the request; 0 and the pid, or the errno of the failed
// start (the child is reaped then). Between fork and exec only
// async-signal-safe calls are made.
int start_child(const SpawnRequest& r, const std::vector<int>& fds, pid_t& pid) {
  // The pointer arrays are built before the fork because the child must not allocate. They point
  // into `args` and `env`, which therefore may not change from here on.
  std::vector<char*> argv;
  std::vector<std::string> args = r.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = r.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Clears this copy of the environment on each way out of the parent; the child leaves by exec or
  // `_exit` and runs no destructor.
  struct Wipe {
    std::vector<std::string>& env;
    ~Wipe() {
      for (auto& e : env) platform::secret::secure_wipe(e);
    }
  } wipe{env};

  // Both ends close on exec, so a successful exec shows as end of file, while a failed step in the
  // child writes its errno here first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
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
    // A blocked mask survives exec, and `watch_session` blocks SIGTERM and others; without this
    // reset the command would start with them blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so each is put back to its default. SIGKILL and
    // SIGSTOP cannot be changed.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // Should the watcher itself be killed, its commands go with it rather
    // than on to init.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the watcher died before the death signal was set, none will come; the changed parent pid
    // gives that away.
    if (::getppid() != parent) ::_exit(127);
    // Makes the child leader of a group numbered like its own pid, which is what lets `kill(-pid)`
    // reach the command and what it starts. The parent returns after exec, so the group exists
    // before the server learns the pid.
    if (::setpgid(0, 0) != 0) fail(errno);
    std::size_t next = 0;
    for (int target = 0; target < 3; ++target) {
      if (r.modes[target] == kPipe) {
        // Descriptors are used up in stream order, so they must be sent in that order too. The
        // copy made by `dup2` stays open across exec, while the received one closes.
        if (::dup2(fds[next++], target) < 0) fail(errno);
      } else if (r.modes[target] == kNull) {
        const int null = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) fail(errno);
        if (null != target) {
          if (::dup2(null, target) < 0) fail(errno);
          ::close(null);
        }
      }
    }
    // An empty directory means staying put. A failed change of directory is reported like a failed
    // exec, by its errno. The program is looked up along the watcher's own PATH, not the one in
    // `envp`, which is why `launch` hands PATH on.
    if (!r.cwd.empty() && ::chdir(r.cwd.c_str()) != 0) fail(errno);
    ::execvpe(r.program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  // The write end had to be closed here first, or this read would wait for an end of file that
  // cannot come.
  int error = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) return 0;
  // A failed start leaves a child that has exited or is about to; reaping it here keeps it out of
  // the watcher's later scans.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return error;
}

// The watcher's single-threaded loop. `serve` handles frames and signals until it must stop, then
// `end_everything` clears up; a false from a handler means stop.
class Watcher {
 public:
  Watcher(int fd, int signals) : fd_(fd), signals_(signals) {}

  // Until the server's end closes or a stop signal comes.
  void serve() {
    std::string buffer;
    for (;;) {
      pollfd polled[2] = {{fd_, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[1].revents != 0) {
        // Several ended children may be announced by one SIGCHLD, so the signals are just drained
        // and `check_children` looks at the processes themselves.
        if (!drain_signals()) return;
        if (!check_children()) return;
      }
      if (polled[0].revents == 0) continue;
      char data[65536];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's own size is taken off first: with a 16-byte header, a length of 24 leaves 8
        // bytes, which are two descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received = -1;
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          // Descriptors travel with the first byte of their spawn frame, so they are queued here
          // before the frame is complete, and the queue keeps the order of the frames.
          fds_.push_back(received);
        }
      }
      // Cut-off control data means lost descriptors, after which the queue would no longer match
      // the frames. Those received so far are already in `fds_`, where `end_everything` closes
      // them.
      if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) return;  // the server is gone
      buffer.append(data, static_cast<std::size_t>(n));
      // `buffer` has its own copy now, so the one on the stack is cleared.
      platform::secret::secure_wipe(std::span<char>(data, static_cast<std::size_t>(n)));
      if (!take_frames(buffer, [&](char type, std::string_view payload) { return on_frame(type, payload); })) return;
    }
  }

  // Everything the commands started: their groups, then, round by round,
  // every process below this one (each killed parent hands its children to
  // this subreaper), until none is left.
  void end_everything() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    // Leaders in the map have not been reaped, so their group ids still belong to them, even for
    // those that have ended.
    for (const auto& [pid, leader] : leaders_) ::kill(-pid, SIGKILL);
    // Limits the wait for a process that does not go away even on SIGKILL.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      // The list holds zombies too, so an empty one means nothing is left. Killing a parent may
      // bring its children here, which is why one round is not enough.
      const std::vector<pid_t> kids = children_of_self();
      for (const pid_t kid : kids) ::kill(kid, SIGKILL);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (kids.empty() || std::chrono::steady_clock::now() >= deadline) return;
      // Wakes on the next SIGCHLD or after 5 ms. Draining matters, since unread signals would make
      // the poll return at once each time; a stop signal changes nothing any more.
      pollfd polled{signals_, POLLIN, 0};
      (void)::poll(&polled, 1, 5);
      (void)drain_signals();
    }
  }

 private:
  // False when a stop signal came.
  bool drain_signals() {
    bool keep_on = true;
    signalfd_siginfo info{};
    // Reads until nothing is left, which ends because the descriptor is non-blocking. A stop
    // signal does not cut the loop short.
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) keep_on = false;
    }
    return keep_on;
  }

  // `si_status` holds the exit code or the signal number, depending on how the process ended. Exit
  // code 3 is sent as 0, 3, 0, and death by SIGKILL as 1, 9, 0.
  bool report_exit(pid_t pid, const siginfo_t& info) {
    FrameWriter f(kExited);
    f.put<std::int32_t>(pid);
    f.put<std::int32_t>(info.si_code == CLD_EXITED ? 0 : 1);
    f.put<std::int32_t>(info.si_status);
    f.put<std::uint8_t>(info.si_code == CLD_DUMPED ? 1 : 0);
    return send_all(fd_, std::move(f).finish());
  }

  // Reports the leaders that ended (kept as zombies), reaps the released
  // ones and whatever else ended below this process.
  bool check_children() {
    for (auto it = leaders_.begin(); it != leaders_.end();) {
      const pid_t pid = it->first;
      siginfo_t info{};
      // WNOWAIT leaves the zombie in place. With WNOHANG the call also succeeds for a process
      // still running and then leaves `si_pid` at 0, hence the zeroed `info` and the pid
      // comparison.
      if (!it->second.reported && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        // A leader released before it ended is not reported, just marked, so that the next step
        // reaps it.
        if (!it->second.released && !report_exit(pid, info)) return false;
        it->second.reported = true;
      }
      if (it->second.reported && it->second.released) {
        ::waitpid(pid, nullptr, WNOHANG);
        it = leaders_.erase(it);
      } else {
        ++it;
      }
    }
    // Orphans of the commands are adopted by this process and must be reaped too. Leaders still in
    // the map are skipped, as reaping one would free a pid the server may signal; running
    // processes are unaffected.
    for (const pid_t kid : children_of_self()) {
      if (leaders_.contains(kid)) continue;
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(kid), &info, WEXITED | WNOHANG);
    }
    return true;
  }

  bool on_frame(char type, std::string_view payload) {
    FrameReader in(payload);
    if (type == kRelease) {
      const auto pid = in.get<std::int32_t>();
      if (!in.ok()) return false;
      // The leader may have ended long ago, and no new SIGCHLD would then come for it, so the
      // children are checked right away.
      if (auto it = leaders_.find(pid); it != leaders_.end()) it->second.released = true;
      return check_children();
    }
    if (type != kSpawn) return false;
    SpawnRequest r;
    // The fields must be read in the order `SessionWatcher::spawn` writes them. A malformed frame
    // returns false, which ends `serve` and with it all commands.
    r.id = in.get<std::uint64_t>();
    r.program = in.str();
    r.cwd = in.str();
    r.argv = in.strs();
    r.env = in.strs();
    for (auto& m : r.modes) m = in.get<std::uint8_t>();
    struct Wipe {
      std::vector<std::string>& env;
      ~Wipe() {
        for (auto& e : env) platform::secret::secure_wipe(e);
      }
    } wipe{r.env};
    if (!in.ok() || r.argv.empty()) return false;
    std::vector<int> fds;
    for (const auto m : r.modes) {
      if (m != kPipe) continue;
      if (fds_.empty()) return false;
      // Takes the oldest descriptors received, one per piped stream. A missing one means frames
      // and descriptors are out of step, so the connection is given up.
      fds.push_back(fds_.front());
      fds_.pop_front();
    }
    pid_t pid = -1;
    const int error = start_child(r, fds, pid);
    // The command has its own copies. If the watcher kept the write ends open, the server would
    // not see the end of the output.
    for (const int fd : fds) ::close(fd);
    if (error != 0) {
      FrameWriter f(kFailed);
      f.put<std::uint64_t>(r.id);
      f.put<std::int32_t>(error);
      return send_all(fd_, std::move(f).finish());
    }
    // Nothing checks children between the start and this entry, so even a command that ended at
    // once is found as a leader, and its exit is reported after its start.
    leaders_[pid] = Leader{};
    FrameWriter f(kStarted);
    f.put<std::uint64_t>(r.id);
    f.put<std::int32_t>(pid);
    return send_all(fd_, std::move(f).finish());
  }

  int fd_;
  int signals_;
  // Started commands not yet both ended and released, by the pid that also names their group.
  std::map<pid_t, Leader> leaders_;
  std::deque<int> fds_;  // received, not yet taken by a spawn
};

}  // namespace

int watch_session(int fd, const std::vector<std::filesystem::path>& dirs) {
  // Orphans of the commands come here, not to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Holds no directory of the server's in use.
  (void)!::chdir("/");
  // The signals must be blocked to be read from the descriptor; otherwise SIGTERM would end the
  // watcher by default before it could end its commands.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return 1;
  Watcher watcher(fd, signals);
  // The directories are removed after the commands have been ended, whichever way `serve` came to
  // return.
  watcher.serve();
  watcher.end_everything();
  // With what a file edit the server was killed in left beside the file.
  for (const auto& dir : dirs) remove_directory(dir);
  ::close(signals);
  ::close(fd);
  return 0;
}

// Both signs are needed: the name in `argv[0]` and a socket waiting on the agreed descriptor. A
// start by name alone is not taken for a watcher.
bool started_as_watcher(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || std::string_view(argv[0]) != kWatcherName) return false;
  struct stat st{};
  return ::fstat(kWatcherFd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// After the name, `launch` passes the directories to remove at the end.
int run_session_watcher(int argc, char** argv) {
  std::vector<std::filesystem::path> dirs;
  for (int i = 1; i < argc; ++i) dirs.emplace_back(argv[i]);
  return watch_session(kWatcherFd, dirs);
}

// ---- the server's side --------------------------------------------------

namespace watcher_detail {

// A queued frame that owns its descriptors. They are closed once the first part is sent, or by the
// destructor if the frame is dropped; a move empties the source so that no number is closed twice.
struct Outgoing {
  Outgoing(std::string b, std::vector<int> f) : bytes(std::move(b)), fds(std::move(f)) {}
  Outgoing(Outgoing&& o) noexcept : bytes(std::move(o.bytes)), fds(std::move(o.fds)), sent(o.sent) { o.fds.clear(); }
  Outgoing& operator=(Outgoing&&) = delete;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing() {
    close_fds();
    // A spawn frame carries the command's environment, keys included.
    platform::secret::secure_wipe(bytes);
  }
  void close_fds() {
    for (const int fd : fds) ::close(fd);
    fds.clear();
  }
  std::string bytes;
  std::vector<int> fds;  // go with the first byte
  // Bytes the socket has taken so far; while it is 0 the descriptors have yet to go.
  std::size_t sent = 0;
};

// The state of one start request. Once answered, a positive `pid` means started, a nonzero `error`
// means the start failed, and neither means the watcher was lost.
struct Spawn {
  bool answered = false;
  bool abandoned = false;  // the call that asked went away
  pid_t pid = -1;
  int error = 0;
};

// A started command whose handle has not released it; `status` stays empty while it runs.
struct Running {
  std::optional<process::ExitStatus> status;
};

// Shared by the SessionWatcher, its WatchedChild handles and the two loops. It has no lock, so all
// of them must run on one thread.
struct State {
  State(asio::any_io_executor ex, int fd, pid_t pid)
      : executor(ex), socket(ex, fd), raw_fd(fd), watcher_pid(pid), tick(async::watch<std::uint64_t>(0).first) {}

  asio::any_io_executor executor;
  asio::posix::stream_descriptor socket;
  int raw_fd;
  pid_t watcher_pid;
  bool alive = true;
  // Set by the SessionWatcher destructor; it makes `read_loop` end without a warning and `lost`
  // leave the watcher unreaped.
  bool closing = false;
  // True while a `write_loop` runs; `enqueue` then just adds to the queue, which keeps the frames
  // in order.
  bool writing = false;
  std::uint64_t next_id = 1;
  std::uint64_t ticks = 0;
  std::map<std::uint64_t, Spawn> spawns;
  std::map<pid_t, Running> running;
  std::deque<Outgoing> out;
  async::WatchSender<std::uint64_t> tick;

  // The number itself means nothing. Waiters wake on the change and look again at `spawns` or
  // `running`.
  void bump() { tick.send(++ticks); }

  // The watcher is gone (or we let it go): what it ran is ended here, and
  // every wait learns it.
  void lost() {
    // May be reached from the reader, the writer and the destructor; the first call does the work
    // and the others return here.
    if (!alive) return;
    alive = false;
    for (auto& [pid, r] : running) {
      if (!r.status) ::kill(-pid, SIGKILL);
    }
    for (auto& [id, s] : spawns) {
      // Answered with neither pid nor error is how `spawn` recognises that the watcher is gone.
      if (!s.answered) {
        s.answered = true;
        s.error = 0;
      }
    }
    out.clear();
    // A watcher that died while we run is reaped; one we let go ends after
    // this process, which is ending.
    if (!closing && watcher_pid > 0 && ::waitpid(watcher_pid, nullptr, WNOHANG) == 0) {
      // The watcher has not ended yet, and waiting for it here would block the executor, so a
      // thread of its own reaps it.
      std::thread([pid = watcher_pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }
    bump();
  }

  // Sends what is queued without waiting; false when the socket is full.
  bool flush() {
    while (alive && !out.empty()) {
      Outgoing& o = out.front();
      iovec iov{o.bytes.data() + o.sent, o.bytes.size() - o.sent};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
      // Descriptors go with the first part of the frame alone; attaching them again after a
      // partial send would deliver them twice.
      if (o.sent == 0 && !o.fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * o.fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * o.fds.size());
        std::memcpy(CMSG_DATA(c), o.fds.data(), sizeof(int) * o.fds.size());
      }
      const ssize_t n = ::sendmsg(raw_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) {
        // `lost` empties the queue, so `o` no longer exists and must not be touched. True tells
        // the caller there is nothing left to wait for.
        lost();
        return true;
      }
      o.sent += static_cast<std::size_t>(n);
      // The kernel holds the sent descriptors by now. Keeping our write ends would stop the pipe
      // readers from ever seeing the end of the output.
      o.close_fds();  // they went with the first part
      if (o.sent == o.bytes.size()) out.pop_front();
    }
    return true;
  }

  // A frame for a lost watcher is dropped, and its destructor closes the descriptors. Otherwise it
  // is sent at once where possible, and a coroutine is started only when the socket is full.
  void enqueue(std::shared_ptr<State> self, Outgoing frame) {
    if (!alive) return;
    out.push_back(std::move(frame));
    if (writing || flush()) return;
    writing = true;
    asio::co_spawn(executor, write_loop(std::move(self)), asio::detached);
  }

  static awaitable<void> write_loop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec] = co_await self->socket.async_wait(asio::posix::stream_descriptor::wait_write, async::use_nothrow);
      // Frames queued during the wait are sent by the same flush. No suspension follows it before
      // `writing` is cleared, so no frame can be queued in between and left unsent.
      if (ec || !self->alive || self->flush()) break;
    }
    self->writing = false;
  }

  void release(pid_t pid) {
    // Erased before the watcher hears of it: once released, the pid may be reaped and reused, so
    // nothing here may signal it again.
    running.erase(pid);
    FrameWriter f(kRelease);
    f.put<std::int32_t>(pid);
    // Called from destructors: no coroutine of its own unless the socket is full.
    if (alive) enqueue(self_ref.lock(), Outgoing(std::move(f).finish(), {}));
  }

  // Handles one frame from the watcher. False, for a short or unknown frame, makes `read_loop`
  // treat the watcher as lost.
  bool on_frame(char type, std::string_view payload) {
    FrameReader in(payload);
    if (type == kStarted || type == kFailed) {
      const auto id = in.get<std::uint64_t>();
      // Holds the pid in a started frame and the errno in a failed one.
      const auto value = in.get<std::int32_t>();
      if (!in.ok()) return false;
      auto it = spawns.find(id);
      if (type == kStarted) {
        if (it == spawns.end() || it->second.abandoned) {
          // Asked for by a call that is gone: ended at once.
          ::kill(-value, SIGKILL);
          if (it != spawns.end()) spawns.erase(it);
          running[value] = Running{};
          release(value);
          return true;
        }
        running[value] = Running{};
        it->second.pid = value;
      } else {
        if (it == spawns.end()) return true;
        if (it->second.abandoned) {
          spawns.erase(it);
          return true;
        }
        // Zero is kept for a lost watcher, so a failure that names no errno is given EIO.
        it->second.error = value != 0 ? value : EIO;
      }
      it->second.answered = true;
      bump();
      return true;
    }
    if (type == kExited) {
      const auto pid = in.get<std::int32_t>();
      const auto kind = in.get<std::int32_t>();
      const auto value = in.get<std::int32_t>();
      const auto core = in.get<std::uint8_t>();
      if (!in.ok()) return false;
      auto it = running.find(pid);
      // The command was released while its exit was on the way; nobody waits for it.
      if (it == running.end()) return true;
      process::ExitStatus status;
      if (kind == 0) {
        status.code = value;
      } else {
        status.signal = value;
        status.core_dumped = core != 0;
      }
      // The entry stays until the release, so that the status can be asked for again and the group
      // can still be signalled.
      it->second.status = status;
      bump();
      return true;
    }
    return false;
  }

  static awaitable<void> read_loop(std::shared_ptr<State> self) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // The destructor closes the socket, after which `raw_fd` may name something else, so this is
      // tested before each receive.
      if (self->closing) co_return;
      const ssize_t n = ::recv(self->raw_fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (take_frames(buffer, [&](char type, std::string_view payload) { return self->on_frame(type, payload); }))
          continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // A failed wait falls through to the end below, as do a closed connection and a frame that
        // `on_frame` refused.
        auto [ec] = co_await self->socket.async_wait(asio::posix::stream_descriptor::wait_read, async::use_nothrow);
        if (!ec) continue;
      }
      if (self->closing) co_return;
      platform::log::warn(kTarget, "the session watcher ended; shell commands are started without it from now on");
      self->lost();
      co_return;
    }
  }

  // Weak, because a strong reference to itself would keep the State alive for good.
  std::weak_ptr<State> self_ref;
};

}  // namespace watcher_detail

using watcher_detail::State;

// ---- SessionWatcher -------------------------------------------------------

std::shared_ptr<SessionWatcher> SessionWatcher::attach(asio::any_io_executor executor, int fd, pid_t watcher_pid) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto state = std::make_shared<State>(executor, fd, watcher_pid);
  // Set before the reader starts, since a frame it handles may call `release`, which locks this
  // reference.
  state->self_ref = state;
  asio::co_spawn(executor, State::read_loop(state), asio::detached);
  return std::make_shared<SessionWatcher>(state);
}

vorn::Result<std::shared_ptr<SessionWatcher>, std::string> SessionWatcher::launch(
    asio::any_io_executor executor, const std::vector<std::filesystem::path>& dirs) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(std::string("socketpair failed: ") + std::strerror(errno));
  // Never fd 3 itself: a dup2 onto the same number would keep close-on-exec.
  const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[1]);
  if (theirs < 0) {
    ::close(ends[0]);
    return std::unexpected(std::string("dup failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Nothing of the server's streams: the client must see the server's
  // output end when the server does.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs, kWatcherFd);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: a kill of the agent's group or session misses it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The first argument is the name `started_as_watcher` looks for, and the rest are read by
  // `run_session_watcher`.
  std::vector<std::string> args{std::string(kWatcherName)};
  for (const auto& d : dirs) args.push_back(d.string());
  std::vector<char*> argv;
  // Pointers are taken once `args` is complete; adding to it later could move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the search path for the commands' programs: no key, nothing else
  // of the server's environment (each command gets its own with its start).
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Starts the running program's own executable. `posix_spawn` returns its error instead of
  // setting errno, so `rc` is what the message uses.
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (rc != 0) {
    ::close(ends[0]);
    return std::unexpected(std::string("cannot start the session watcher: ") + std::strerror(rc));
  }
  return attach(executor, ends[0], pid);
}

SessionWatcher::~SessionWatcher() {
  // Must come before `lost`, which would otherwise try to reap the watcher. `lost` kills the
  // running groups and wakes the waits; closing the socket then tells the watcher to finish.
  state_->closing = true;
  state_->lost();
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

bool SessionWatcher::alive() const { return state_->alive; }
pid_t SessionWatcher::pid() const { return state_->watcher_pid; }

awaitable<vorn::Result<WatchedChild, process::ProcessError>> SessionWatcher::spawn(
    const process::SpawnOptions& options) {
  using process::ProcessError;
  using process::Stdio;
  // A copy of its own, as the SessionWatcher may be destroyed while this coroutine is suspended.
  auto st = state_;
  const auto gone = [] { return ProcessError{ProcessError::Kind::Spawn, "the session watcher is gone", 0}; };
  if (!st->alive) co_return std::unexpected(gone());
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // A descriptor that was handed on is set to -1 first, so this closes just what is still held
  // here.
  const auto close_all = [&] {
    for (int* p : {out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  if ((options.stdout_mode == Stdio::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Stdio::Pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved before `close_all`, whose calls may change errno.
    const int e = errno;
    close_all();
    co_return std::unexpected(ProcessError{ProcessError::Kind::Spawn, "failed to create pipe", e});
  }
  const auto mode = [](Stdio s) -> std::uint8_t {
    if (s == Stdio::Pipe) return kPipe;
    if (s == Stdio::Null) return kNull;
    return kInherit;
  };
  const std::uint64_t id = st->next_id++;
  FrameWriter f(kSpawn);
  f.put<std::uint64_t>(id);
  f.str(options.program);
  // The watcher's own directory is "/": the command's is always given.
  std::error_code ec;
  f.str(std::filesystem::absolute(options.cwd.value_or(std::filesystem::current_path(ec)), ec).string());
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  f.strs(argv);
  std::vector<std::string> env = process::environment_for(options);
  f.strs(env);
  // The frame has its own copy by now, which Outgoing clears when it is destroyed.
  for (auto& e : env) platform::secret::secure_wipe(e);
  // No pipe is offered for stdin; a request for one gets /dev/null. So stdout and stderr alone can
  // bring descriptors.
  f.put<std::uint8_t>(options.stdin_mode == Stdio::Pipe ? kNull : mode(options.stdin_mode));
  f.put<std::uint8_t>(mode(options.stdout_mode));
  f.put<std::uint8_t>(mode(options.stderr_mode));
  // The order, stdout then stderr, must match the modes above, because the watcher hands
  // descriptors out in stream order. Ownership passes to the outgoing frame.
  std::vector<int> theirs;
  if (out[1] >= 0) theirs.push_back(std::exchange(out[1], -1));
  if (err[1] >= 0) theirs.push_back(std::exchange(err[1], -1));
  // Entered before the frame is queued: sending may find the watcher gone, and `lost` then has to
  // mark this request answered or the wait below would not end.
  st->spawns[id] = watcher_detail::Spawn{};
  // A call dropped while it waits leaves its command to be ended on arrival.
  struct Abandon {
    std::shared_ptr<State>& st;
    std::uint64_t id;
    bool taken = false;
    ~Abandon() {
      if (taken) return;
      auto it = st->spawns.find(id);
      if (it == st->spawns.end()) return;
      // The answer came but was not picked up, so the command is ended here. Without an answer the
      // entry stays, marked, and `on_frame` ends the command when it starts.
      if (it->second.answered) {
        if (it->second.pid > 0) {
          ::kill(-it->second.pid, SIGKILL);
          st->release(it->second.pid);
        }
        st->spawns.erase(it);
      } else {
        it->second.abandoned = true;
      }
    }
  } abandon{st, id};
  // Subscribed before sending, so that no tick between the request and the wait is missed.
  auto changes = st->tick.subscribe();
  st->enqueue(st, watcher_detail::Outgoing(std::move(f).finish(), std::move(theirs)));
  while (!st->spawns[id].answered) (void)co_await changes.changed();
  const watcher_detail::Spawn answer = st->spawns[id];
  st->spawns.erase(id);
  // From here the result below is responsible for the command, and `Abandon` has nothing left to
  // do.
  abandon.taken = true;
  if (answer.pid <= 0) {
    close_all();
    // The error from `gone` carries `os_error` 0, by which `start_command` tells it from a command
    // that failed to start.
    if (answer.error == 0) co_return std::unexpected(gone());
    co_return std::unexpected(ProcessError{ProcessError::Kind::Spawn,
                                           "failed to start `" + options.program + "`: " + std::strerror(answer.error),
                                           answer.error});
  }
  const auto reader = [&](int fd) -> std::optional<process::PipeReader> {
    if (fd < 0) return std::nullopt;
    // Only our read end becomes non-blocking. The write end is a separate open file, so the
    // command still sees an ordinary blocking pipe.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return process::PipeReader(st->executor, fd);
  };
  auto out_reader = reader(std::exchange(out[0], -1));
  auto err_reader = reader(std::exchange(err[0], -1));
  co_return WatchedChild(st, answer.pid, std::move(out_reader), std::move(err_reader));
}

// ---- WatchedChild ---------------------------------------------------------

WatchedChild::WatchedChild(std::shared_ptr<State> state, pid_t pid, std::optional<process::PipeReader> out,
                           std::optional<process::PipeReader> err)
    : state_(std::move(state)), pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

WatchedChild::WatchedChild(WatchedChild&& other) noexcept
    : state_(std::move(other.state_)),
      pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // A moved-from optional still counts as filled, so it is reset to leave the old handle without
  // readers.
  other.stdout_.reset();
  other.stderr_.reset();
}

WatchedChild& WatchedChild::operator=(WatchedChild&& other) noexcept {
  if (this != &other) {
    // The command held so far is killed and released before the new one takes its place.
    release();
    state_ = std::move(other.state_);
    pid_ = std::exchange(other.pid_, -1);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.stdout_.reset();
    other.stderr_.reset();
  }
  return *this;
}

WatchedChild::~WatchedChild() { release(); }

// Kills the group even when the leader has ended, since its background processes may still run.
// The kill comes before the release, after which the pid could belong to another process. Clearing
// both members makes a second call harmless.
void WatchedChild::release() noexcept {
  stdout_.reset();
  stderr_.reset();
  // Once the watcher is gone the leader may have been reaped elsewhere: its
  // group id is no longer ours to signal.
  if (state_ && pid_ > 0 && state_->alive && state_->running.contains(pid_)) {
    ::kill(-pid_, SIGKILL);
    state_->release(pid_);
  }
  pid_ = -1;
  state_.reset();
}

std::optional<process::PipeReader> WatchedChild::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<process::PipeReader> WatchedChild::take_stderr() { return std::exchange(stderr_, std::nullopt); }

vorn::Result<std::optional<process::ExitStatus>, process::ProcessError> WatchedChild::try_wait() {
  using process::ProcessError;
  if (!state_ || pid_ <= 0) return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  const auto it = state_->running.find(pid_);
  // Looked at before `alive`, so an exit that was reported before the watcher was lost is still
  // delivered.
  if (it != state_->running.end() && it->second.status) return it->second.status;
  if (!state_->alive || it == state_->running.end())
    return std::unexpected(ProcessError{ProcessError::Kind::Io, "the session watcher ended", 0});
  // An empty optional means the command is still running.
  return std::optional<process::ExitStatus>{};
}

awaitable<vorn::Result<process::ExitStatus, process::ProcessError>> WatchedChild::wait() {
  if (!state_)
    co_return std::unexpected(process::ProcessError{process::ProcessError::Kind::Closed, "no child process"});
  // Subscribed before the first look, so an exit arriving between that look and the wait still
  // wakes it.
  auto changes = state_->tick.subscribe();
  for (;;) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) co_return **now;
    (void)co_await changes.changed();
  }
}

vorn::Result<void, process::ProcessError> WatchedChild::signal_group(int signal) {
  using process::ProcessError;
  // Still passes after the leader has ended, until the release: the zombie keeps the group id
  // valid, so remaining members can be signalled.
  if (!state_ || pid_ <= 0 || !state_->alive || !state_->running.contains(pid_))
    return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  if (::kill(-pid_, signal) != 0)
    return std::unexpected(
        ProcessError{ProcessError::Kind::Io, std::string("kill failed: ") + std::strerror(errno), errno});
  return {};
}

awaitable<vorn::Result<bool, process::ProcessError>> WatchedChild::shutdown(std::chrono::steady_clock::duration limit) {
  using process::ProcessError;
  if (!state_ || pid_ <= 0) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "no child process"});
  if (state_->alive && state_->running.contains(pid_)) ::kill(-pid_, SIGKILL);
  // The cast drops part of a millisecond, so 1.9 ms becomes 1 ms. The outer result tells whether
  // the time ran out, the inner one how the wait went.
  auto waited = co_await async::with_timeout(wait(), std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!waited) co_return false;  // released with this handle; the watcher reaps it
  if (!*waited) co_return std::unexpected(std::move(waited->error()));
  co_return true;
}

// ---- CommandProcess -------------------------------------------------------

pid_t CommandProcess::pid() const {
  // Both alternatives offer the same calls, so a plain call is passed to whichever is held; the
  // awaited ones below pick the alternative by hand.
  return std::visit([](const auto& c) { return c.pid(); }, v_);
}
std::optional<process::PipeReader> CommandProcess::take_stdout() {
  return std::visit([](auto& c) { return c.take_stdout(); }, v_);
}
std::optional<process::PipeReader> CommandProcess::take_stderr() {
  return std::visit([](auto& c) { return c.take_stderr(); }, v_);
}
awaitable<vorn::Result<process::ExitStatus, process::ProcessError>> CommandProcess::wait() {
  if (auto* c = std::get_if<process::Child>(&v_)) co_return co_await c->wait();
  co_return co_await std::get<WatchedChild>(v_).wait();
}
vorn::Result<std::optional<process::ExitStatus>, process::ProcessError> CommandProcess::try_wait() {
  return std::visit([](auto& c) { return c.try_wait(); }, v_);
}
vorn::Result<void, process::ProcessError> CommandProcess::signal_group(int signal) {
  return std::visit([signal](auto& c) { return c.signal_group(signal); }, v_);
}
awaitable<vorn::Result<bool, process::ProcessError>> CommandProcess::shutdown(
    std::chrono::steady_clock::duration limit) {
  if (auto* c = std::get_if<process::Child>(&v_)) co_return co_await c->shutdown(limit);
  co_return co_await std::get<WatchedChild>(v_).shutdown(limit);
}

awaitable<vorn::Result<CommandProcess, process::ProcessError>> start_command(SessionWatcher* watcher,
                                                                             process::SpawnOptions options) {
  // A null or ended watcher leads straight to the direct start below.
  if (watcher != nullptr && watcher->alive()) {
    auto started = co_await watcher->spawn(options);
    // ENOENT for a missing program has a nonzero `os_error` and goes back to the caller. A lost
    // watcher gives 0 with `alive` false, and the command is then started directly from the same
    // options.
    if (started) co_return CommandProcess(std::move(*started));
    // A start that failed is the command's failure; a watcher that went
    // away meanwhile is not.
    if (started.error().os_error != 0 || watcher->alive()) co_return std::unexpected(std::move(started.error()));
  }
  // Without the watcher: a server killed without the chance to end its
  // commands takes their leaders with it (the server's one thread starts
  // every command).
  options.die_with_parent = true;
  auto child = process::Child::spawn(co_await asio::this_coro::executor, options);
  if (!child) co_return std::unexpected(std::move(child.error()));
  co_return CommandProcess(std::move(*child));
}

}  // namespace vorn::dev_mcp
