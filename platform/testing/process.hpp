#pragma once
// Whether a process still runs, as the kernel reports it. A SIGKILL completes
// on the kernel's time: right after the kill the target can still be in state
// R, running its exit, so a test waits, with a bound, for the state it checks.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>

namespace vorn::platform::testing {

// Gone, or a zombie nobody reaped yet: the process runs no more.
inline bool process_gone(pid_t pid) {
  // A process reaped between the open and the read fails the read (ESRCH),
  // which getline reports as a failed stream.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls until `pid` runs no more or `bound` has passed; true when it is gone.
inline bool gone_within(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  if (pid <= 0) return false;  // the pid was never written
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Polls until `pid` is reaped (no process, not even a zombie, has it) or
// `bound` has passed; true when it is. For a child of this process: its
// owner reaps it, on a helper thread when it had not exited yet.
inline bool reaped_within(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  if (pid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorn::platform::testing
