#pragma once
// The session watcher: a small process of its own that starts the shell
// tool's commands for the server and outlives it just long enough to end
// them. It is this program again under a reserved name, in a session of its
// own (a kill of the agent's process group misses it), and a child
// subreaper: whatever a command leaves behind, in its own group, in a new
// group or session, a daemon that forked twice, is reparented to it rather
// than to init, so it can still be found. The server holds the only other
// end of their socket; when that end closes, however the server ended (its
// own exit, a signal it could not act on, SIGKILL of it or of its group),
// the watcher kills every command's group and every process below it,
// removes the session's private directories (the agent's key file is in
// one) and exits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "platform/async/asio.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

// The program name (argv[0]) that makes this executable the watcher; it
// also names the process in ps.
inline constexpr std::string_view kWatcherName = "vorn-dev-mcp (session watcher)";
// The watcher's end of the socket, as it finds it.
inline constexpr int kWatcherFd = 3;

// Whether this process was started as the watcher: the reserved name, and
// the socket in its place.
bool started_as_watcher(int argc, char** argv);
// The watcher's process entry: the directories to remove are its
// arguments. Returns the exit status.
int run_session_watcher(int argc, char** argv);
// The watcher's work on a connected socket, until the other end closes (or
// SIGTERM, SIGINT or SIGHUP): then it ends everything it started and
// removes `dirs`. Returns the exit status.
int watch_session(int fd, const std::vector<std::filesystem::path>& dirs);

namespace watcher_detail {
struct State;
}

// A command the watcher started: what the shell tool needs of a child
// process. The leader stays unreaped in the watcher until this is released
// (destroyed, or shut down), so its group id is never reused while the
// server may still signal it.
class WatchedChild {
 public:
  WatchedChild(WatchedChild&& other) noexcept;
  WatchedChild& operator=(WatchedChild&& other) noexcept;
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;
  // SIGKILL to the group, then the leader is left to the watcher to reap.
  ~WatchedChild();

  pid_t pid() const { return pid_; }
  std::optional<platform::process::PipeReader> take_stdout();
  std::optional<platform::process::PipeReader> take_stderr();
  [[nodiscard]] platform::async::awaitable<vorn::Result<platform::process::ExitStatus, platform::process::ProcessError>>
  wait();
  [[nodiscard]] vorn::Result<std::optional<platform::process::ExitStatus>, platform::process::ProcessError> try_wait();
  [[nodiscard]] vorn::Result<void, platform::process::ProcessError> signal_group(int signal);
  [[nodiscard]] platform::async::awaitable<vorn::Result<bool, platform::process::ProcessError>> shutdown(
      std::chrono::steady_clock::duration limit);

 private:
  friend class SessionWatcher;
  WatchedChild(std::shared_ptr<watcher_detail::State> state, pid_t pid,
               std::optional<platform::process::PipeReader> out, std::optional<platform::process::PipeReader> err);
  void release() noexcept;

  std::shared_ptr<watcher_detail::State> state_;
  pid_t pid_ = -1;
  std::optional<platform::process::PipeReader> stdout_;
  std::optional<platform::process::PipeReader> stderr_;
};

// The server's side of the watcher.
class SessionWatcher {
 public:
  // Starts the watcher process for `dirs`; nothing when it cannot be
  // started (the error says why).
  [[nodiscard]] static vorn::Result<std::shared_ptr<SessionWatcher>, std::string> launch(
      asio::any_io_executor executor, const std::vector<std::filesystem::path>& dirs);
  // Over a socket already connected to a watcher (`watcher_pid` is reaped
  // when it ends; -1 when it is not our child).
  static std::shared_ptr<SessionWatcher> attach(asio::any_io_executor executor, int fd, pid_t watcher_pid);

  explicit SessionWatcher(std::shared_ptr<watcher_detail::State> state) : state_(std::move(state)) {}
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;
  // Closes the socket: the watcher ends what it started and exits.
  ~SessionWatcher();

  // False once the watcher is gone.
  bool alive() const;
  pid_t pid() const;
  // Has the watcher start a program, in a process group of its own, with
  // the streams, directory and environment `options` give (a Pipe standard
  // input is not offered). Kind::Spawn with os_error 0 when the watcher is
  // gone.
  [[nodiscard]] platform::async::awaitable<vorn::Result<WatchedChild, platform::process::ProcessError>> spawn(
      const platform::process::SpawnOptions& options);

 private:
  std::shared_ptr<watcher_detail::State> state_;
};

// A shell command's process, started by the watcher or, without one, by
// the server itself.
class CommandProcess {
 public:
  explicit CommandProcess(platform::process::Child child) : v_(std::move(child)) {}
  explicit CommandProcess(WatchedChild child) : v_(std::move(child)) {}

  pid_t pid() const;
  std::optional<platform::process::PipeReader> take_stdout();
  std::optional<platform::process::PipeReader> take_stderr();
  [[nodiscard]] platform::async::awaitable<vorn::Result<platform::process::ExitStatus, platform::process::ProcessError>>
  wait();
  [[nodiscard]] vorn::Result<std::optional<platform::process::ExitStatus>, platform::process::ProcessError> try_wait();
  [[nodiscard]] vorn::Result<void, platform::process::ProcessError> signal_group(int signal);
  [[nodiscard]] platform::async::awaitable<vorn::Result<bool, platform::process::ProcessError>> shutdown(
      std::chrono::steady_clock::duration limit);

 private:
  std::variant<platform::process::Child, WatchedChild> v_;
};

// Starts a command through `watcher` while it is there, else directly (as
// a child that dies with this process's thread).
[[nodiscard]] platform::async::awaitable<vorn::Result<CommandProcess, platform::process::ProcessError>> start_command(
    SessionWatcher* watcher, platform::process::SpawnOptions options);

}  // namespace vorn::dev_mcp
