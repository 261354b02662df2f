#pragma once
// The one way this tree starts a program: fork, the child's set-up, exec.
// Child::spawn, the supervisor and the supervisor's own start all come here;
// nothing else forks. Internal to platform/process.

#include <signal.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>
#include <sys/types.h>

#include "platform/process/process.hpp"

namespace vorn::platform::process::detail {

// What a descriptor slot of the new program gets.
inline constexpr int kLeave = -1;    // what this process has there (a close-on-exec one closes)
inline constexpr int kDevNull = -2;  // /dev/null: read-only at 0, write-only elsewhere

enum class Grouping { Same, NewGroup, NewSession };

struct StartSpec {
  const char* program = nullptr;  // searched on this process's PATH when it holds no '/'
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptors placed at 0, 1, 2 and 3 (kLeave, kDevNull or one of ours).
  std::array<int, 4> fds{kLeave, kLeave, kLeave, kLeave};
  const char* cwd = nullptr;  // unchanged when null
  Grouping grouping = Grouping::NewGroup;
  // SIGKILL when the calling thread ends (PR_SET_PDEATHSIG).
  bool die_with_parent = false;
};

// Starts the program with default signal dispositions and an empty signal
// mask. 0 with `pid` set, or the errno of the failed start (the child is
// reaped then, so nothing is left of it).
int start_program(const StartSpec& spec, pid_t& pid);

// This program again (/proc/self/exe), with `args` as its argv (a name of
// its own first), as start_program does; started through the dynamic
// loader, through the loader again.
int start_self(std::vector<std::string> args, std::vector<std::string> env, const std::array<int, 4>& fds,
               Grouping grouping, pid_t& pid);

// The file of this program where it was started through the dynamic
// loader (`ld.so PROGRAM ARGS`, as on a noexec mount): /proc/self/exe is
// the loader then. None where /proc/self/exe is the program itself.
std::optional<std::string> loaded_through_loader();

// The argv that starts this program again through /proc/self/exe: `args`
// where that is the program, else the loader's, which runs `program` with
// `args` (its name first as the program's argv[0]).
std::vector<std::string> self_start_argv(std::vector<std::string> args, const std::optional<std::string>& program);

// NUL-terminated views of strings for argv and envp; the strings stay owned.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string>& strings);
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

ProcessError os_error(ProcessError::Kind kind, std::string_view what, int err);
ProcessError asio_error(ProcessError::Kind kind, std::string_view what, const boost::system::error_code& ec);
ExitStatus status_from(const siginfo_t& info);
bool set_nonblocking(int fd);

// Direct system calls: the glibc header for these lacks C linkage for C++.
int open_pidfd(pid_t pid);
int pidfd_signal(int pidfd, int sig);

// Reaps the child behind `pidfd` once it exits, without holding up the
// caller, then closes the pidfd.
void reap_in_background(int pidfd);

}  // namespace vorn::platform::process::detail
