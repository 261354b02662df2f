#pragma once
// Runs part of a test as a user who is not root, so that file modes
// refuse what they refuse for most users (root passes every mode check).
// When the test runs as root, it runs in a forked child under the
// uid and gid of "nobody" (65534); otherwise it runs in place. It returns a
// text (what it found), which the parent compares.

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace vorn::platform::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// Gives the tree to the user those parts run as (when that is another one).
inline void hand_to_unprivileged(const std::filesystem::path& root) {
  if (::geteuid() != 0) return;
  [[maybe_unused]] const int top = ::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) [[maybe_unused]]
    const int one = ::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
}

inline std::string run_unprivileged(const std::function<std::string()>& task) {
  if (::geteuid() != 0) return task();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(fds[0]);
    std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0
                          ? task()
                          : std::string("could not drop root");
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the task died: " + std::to_string(status);
  return out;
}

}  // namespace vorn::platform::testing
