// The supervisor process itself: single-threaded, on poll, a signalfd and
// plain system calls.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/process/frames.hpp"
#include "platform/process/start.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/secret/secret.hpp"

namespace vorn::platform::process {

namespace {

using detail::CStrings;
using detail::FrameReader;
using detail::FrameWriter;
using detail::kAttached;
using detail::kDevNull;
using detail::kExited;
using detail::kFailed;
using detail::kNull;
using detail::kRelease;
using detail::kSpawn;
using detail::kStarted;
using detail::send_all;
using detail::start_program;
using detail::StartSpec;
using detail::take_frames;

// Where the owner's end of the socket is found.
constexpr int kSocketFd = 3;
// What is left below the supervisor gets this long from the start of its
// end to stop on SIGTERM before SIGKILL; the whole end this long at most.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kEndBound = std::chrono::seconds(3);
// Directories nested deeper than this are left (each level holds a
// descriptor while it is emptied).
constexpr int kMaxDepth = 256;

// ---- directories ----------------------------------------------------------

// A directory the supervisor may remove, held open since it was checked, so
// that what is removed is what was checked, whatever its path names later.
struct HeldDirectory {
  std::string path;
  std::string name;  // its entry in the parent
  int parent = -1;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens `path` if it is one of the role's directories: its last component
// starts with the prefix, it is a directory itself (not a link), owned by
// this user, of mode 0700. The reason otherwise.
std::string hold_directory(const std::string& path, std::string_view prefix, HeldDirectory& held) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  if (prefix.empty() || name.size() <= prefix.size() || !name.starts_with(prefix)) {
    return "its name does not start with \"" + std::string(prefix) + "\"";
  }
  const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  held.parent = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held.parent < 0) return std::string("cannot open its parent: ") + std::strerror(errno);
  held.fd = ::openat(held.parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held.fd < 0) return std::string("cannot open it as a directory (not a link): ") + std::strerror(errno);
  struct stat st{};
  if (::fstat(held.fd, &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & 07777) != 0700) return "its mode is not 0700";
  held.path = path;
  held.name = name;
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  return {};
}

// Empties the directory open at `dir` (closed here), through descriptors
// only: no link is followed, nothing outside it is reached.
void empty_directory(int dir, int depth) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int fd = ::dirfd(d);
  for (const std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    if (depth >= kMaxDepth) continue;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_directory(sub, depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

void remove_directory(HeldDirectory& held, const SupervisorRole& role) {
  if (role.before_removal != nullptr) role.before_removal("/proc/self/fd/" + std::to_string(held.fd));
  empty_directory(held.fd, 0);
  held.fd = -1;
  // Its entry is removed only while it still names the directory checked.
  struct stat st{};
  if (::fstatat(held.parent, held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.dev &&
      st.st_ino == held.ino) {
    ::unlinkat(held.parent, held.name.c_str(), AT_REMOVEDIR);
  }
  ::close(held.parent);
  held.parent = -1;
}

// ---- processes ------------------------------------------------------------

// This process's children, zombies included: the kernel's list where it
// keeps one, else every process whose parent is this one.
std::vector<pid_t> children_of_self() {
  const pid_t self = ::getpid();
  std::vector<pid_t> kids;
  const std::string list = "/proc/self/task/" + std::to_string(self) + "/children";
  if (const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    pid_t value = 0;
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
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const char* close_paren = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close_paren != nullptr && std::sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      kids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return kids;
}

struct Leader {
  bool reported = false;  // its exit was sent; it stays a zombie until released
  bool released = false;  // the owner signals it no more
};

struct SpawnRequest {
  std::uint64_t id = 0;
  std::string program;
  std::string cwd;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::uint8_t modes[3] = {kNull, kNull, kNull};

  SpawnRequest() = default;
  SpawnRequest(const SpawnRequest&) = delete;
  SpawnRequest& operator=(const SpawnRequest&) = delete;
  ~SpawnRequest() {
    for (auto& e : env) platform::secret::secure_wipe(e);
  }
};

class Serving {
 public:
  Serving(int fd, int signals) : fd_(fd), signals_(signals) {}

  // Until the owner's end closes or a stop signal comes.
  void serve() {
    std::string buffer;
    for (;;) {
      pollfd polled[2] = {{fd_, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled[1].revents != 0) {
        if (!drain_signals()) return;
        if (!check_children()) return;
      }
      if (polled[0].revents == 0) continue;
      if (!receive(buffer)) return;
    }
  }

  // Everything below this process: the children's groups at once, then,
  // round by round, every process left (each parent that ends hands its
  // children to this subreaper) until none is: during the grace each is
  // asked to stop, so that a program of this kind further down can clean
  // up after itself, then killed.
  void end_everything() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    for (const auto& [pid, leader] : leaders_) ::kill(-pid, SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    std::set<pid_t> asked;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool asking = now - start < kStopGrace;
      const std::vector<pid_t> kids = children_of_self();
      for (const pid_t kid : kids) {
        if (leaders_.contains(kid) || !asking) {
          ::kill(kid, SIGKILL);
        } else if (asked.insert(kid).second) {
          ::kill(kid, SIGTERM);
        }
      }
      for (pid_t reaped = 0; (reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0;) asked.erase(reaped);
      if (kids.empty() || now - start >= kEndBound) return;
      pollfd polled{signals_, POLLIN, 0};
      (void)::poll(&polled, 1, 5);
      (void)drain_signals();
    }
  }

 private:
  bool receive(std::string& buffer) {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds_.push_back(received);
      }
    }
    if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) return false;  // the owner is gone
    buffer.append(data, static_cast<std::size_t>(n));
    platform::secret::secure_wipe(std::span<char>(data, static_cast<std::size_t>(n)));
    return take_frames(buffer, [this](char type, std::string_view payload) { return on_frame(type, payload); });
  }

  // False when a stop signal came.
  bool drain_signals() {
    bool keep_on = true;
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) keep_on = false;
    }
    return keep_on;
  }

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
      if (!it->second.reported && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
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
      if (auto it = leaders_.find(pid); it != leaders_.end()) it->second.released = true;
      return check_children();
    }
    if (type != kSpawn) return false;
    SpawnRequest r;
    r.id = in.get<std::uint64_t>();
    r.program = in.str();
    r.cwd = in.str();
    r.argv = in.strs();
    r.env = in.strs();
    for (auto& m : r.modes) m = in.get<std::uint8_t>();
    if (!in.ok() || r.argv.empty()) return false;
    return start(r);
  }

  bool start(SpawnRequest& r) {
    StartSpec spec;
    std::vector<int> taken;
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (r.modes[slot] == kNull) {
        spec.fds[slot] = kDevNull;
        continue;
      }
      if (r.modes[slot] != kAttached || fds_.empty()) return false;
      spec.fds[slot] = fds_.front();
      taken.push_back(fds_.front());
      fds_.pop_front();
    }
    CStrings argv(r.argv);
    CStrings envp(r.env);
    spec.program = r.program.c_str();
    spec.argv = argv.data();
    spec.envp = envp.data();
    spec.cwd = r.cwd.empty() ? nullptr : r.cwd.c_str();
    // Should this process itself be killed, its children go with it rather
    // than on to init.
    spec.die_with_parent = true;
    pid_t pid = -1;
    const int error = start_program(spec, pid);
    for (const int fd : taken) ::close(fd);
    if (error != 0) {
      FrameWriter f(kFailed);
      f.put<std::uint64_t>(r.id);
      f.put<std::int32_t>(error);
      return send_all(fd_, std::move(f).finish());
    }
    leaders_[pid] = Leader{};
    FrameWriter f(kStarted);
    f.put<std::uint64_t>(r.id);
    f.put<std::int32_t>(pid);
    return send_all(fd_, std::move(f).finish());
  }

  int fd_;
  int signals_;
  std::map<pid_t, Leader> leaders_;
  std::deque<int> fds_;  // received, not yet taken by a spawn
};

int supervise(int fd, std::vector<HeldDirectory>& dirs, const SupervisorRole& role) {
  // Orphans of the children come here, not to init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Holds no directory of the owner's in use.
  (void)!::chdir("/");
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return 1;
  Serving serving(fd, signals);
  serving.serve();
  serving.end_everything();
  for (auto& dir : dirs) remove_directory(dir, role);
  ::close(signals);
  ::close(fd);
  return 0;
}

}  // namespace

std::optional<int> run_as_supervisor(int argc, char** argv, const SupervisorRole& role) {
  if (argc < 1 || argv[0] == nullptr || std::string_view(argv[0]) != role.name) return std::nullopt;
  struct stat st{};
  if (::fstat(kSocketFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  std::vector<HeldDirectory> dirs;
  for (int i = 1; i < argc; ++i) {
    HeldDirectory held;
    const std::string refused = hold_directory(argv[i], role.directory_prefix, held);
    if (!refused.empty()) {
      std::fprintf(stderr, "%s: refusing to remove %s: %s; nothing was started or removed\n", argv[0], argv[i],
                   refused.c_str());
      return 2;
    }
    dirs.push_back(std::move(held));
  }
  return supervise(kSocketFd, dirs, role);
}

}  // namespace vorn::platform::process
