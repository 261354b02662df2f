#pragma once
// The session state of the MCP server, shared by the handler and every tool
// call: working directory, shim, the shell that runs commands, the
// instructions given at the handshake, the session directory with the shell
// tool's artifacts, and the counter that numbers shell calls.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/args/args.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/lib/shim.hpp"

namespace vorn::dev_mcp {

// The session directory's name in the temporary directory, before its 6
// random alphanumerics.
inline constexpr std::string_view kSessionPrefix = "vorn-dev-mcp-session-";

inline constexpr std::size_t kMaxArtifacts = 8;

class SharedState {
 public:
  // Reads VORN_SHELL, PATH, VORN_RELAY_URL and VORN_PRIVATE_KEY once, from
  // `env`; the session directory goes into `temp_parent`.
  [[nodiscard]] static vorn::Result<std::shared_ptr<SharedState>, IoError> create(
      std::filesystem::path working_directory, Shim shim,
      const platform::args::EnvLookup& env = platform::args::process_env(),
      const std::filesystem::path& temp_parent = TempDir::system_temp_dir());

  const std::filesystem::path& working_directory() const { return working_directory_; }
  const Shim& shim() const { return shim_; }
  const std::string& instructions() const { return instructions_; }
  const std::filesystem::path& shell_path() const { return shell_path_; }
  const std::string& shell_name() const { return shell_name_; }
  const std::filesystem::path& session_directory() const { return session_dir_.path(); }
  // Where the records of a file edit's temporaries go: this user's records
  // directory beside the session directory, else the session directory.
  const std::filesystem::path& records_directory() const { return records_dir_; }

  // The watcher that starts the shell commands and ends them with the
  // server; null without one.
  void set_watcher(std::shared_ptr<platform::process::Supervisor> watcher) { watcher_ = std::move(watcher); }
  const std::shared_ptr<platform::process::Supervisor>& watcher() const { return watcher_; }

  // The process groups of the shell commands running now.
  void add_running_group(pid_t group);
  void remove_running_group(pid_t group);
  // What the server does when a signal ends it, before it dies by that
  // signal: kills the running commands' groups and removes the shim
  // directory (the agent's key file is there) and the session directory.
  void end_for_signal();

  // The number of the next shell call that reaches its output stage.
  std::uint64_t next_call_number();
  // Appends an artifact file; the oldest beyond kMaxArtifacts are deleted.
  void register_artifact(const std::filesystem::path& file);
  std::deque<std::filesystem::path> artifacts() const;

  SharedState(std::filesystem::path working_directory, Shim shim, TempDir session_dir,
              std::filesystem::path records_dir, std::string instructions, std::filesystem::path shell_path,
              std::string shell_name);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;
  // Removes the records directory too when no record is left in it.
  ~SharedState();

 private:
  std::filesystem::path working_directory_;
  Shim shim_;
  TempDir session_dir_;
  std::filesystem::path records_dir_;
  std::string instructions_;
  std::filesystem::path shell_path_;
  std::string shell_name_;
  mutable std::mutex artifacts_lock_;
  std::deque<std::filesystem::path> artifacts_;
  std::mutex groups_lock_;
  std::set<pid_t> running_groups_;
  std::mutex counter_lock_;
  std::uint64_t calls_ = 0;
  std::shared_ptr<platform::process::Supervisor> watcher_;
};

// The shell program chosen by a VORN_SHELL value (unset: "bash").
std::filesystem::path choose_shell(const std::optional<std::string>& vorn_shell,
                                   const std::optional<std::string>& path_env);
// The file stem (the final component without its last extension; a leading
// dot is not one) folded to ASCII lower case; nothing when the path has no
// stem or it is not UTF-8.
std::optional<std::string> folded_stem(const std::filesystem::path& path);
// folded_stem, or "bash".
std::string shell_name_from_path(const std::filesystem::path& shell);
// "go, node" for the markers found in `dir`, "unknown" for none.
std::string detect_stack(const std::filesystem::path& dir);

}  // namespace vorn::dev_mcp
