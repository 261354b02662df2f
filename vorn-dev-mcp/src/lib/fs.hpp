#pragma once
// File-system pieces the server's state and tools share: I/O errors that
// render the operating system's code, private temporary directories removed
// with their contents, and whole-file writes through a temporary file and a
// rename.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

// The last component the way a path library sees it: empty pieces (repeated
// or trailing slashes) and "." pieces are not components; a path that ends
// in ".." or has no component gives the empty text.
std::string_view final_component(std::string_view path);

struct IoError {
  std::string context;  // what was being done, with the path
  std::error_code code;
  // "cannot create /tmp/x: Permission denied (os error 13)"
  std::string message() const;
};

IoError io_error(std::string context, int errno_value);

// `count` random characters of [A-Za-z0-9].
std::string random_alphanumeric(std::size_t count);

// A directory `prefix` + 6 random alphanumerics inside `parent`, with mode
// 0700 whatever the umask. Removed with everything in it on destruction.
class TempDir {
 public:
  [[nodiscard]] static vorn::Result<TempDir, IoError> create(const std::filesystem::path& parent,
                                                             std::string_view prefix);
  // The same, with a lock file (kLiveLockName) that this process holds for
  // as long as the directory is its own: a server killed without the chance
  // to remove its directories leaves a lock nobody holds, which a later
  // start finds (remove_abandoned_dirs).
  [[nodiscard]] static vorn::Result<TempDir, IoError> create_held(const std::filesystem::path& parent,
                                                                  std::string_view prefix);
  // The system's temporary directory: TMPDIR, else /tmp.
  static std::filesystem::path system_temp_dir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

inline constexpr std::string_view kLiveLockName = ".live.lock";

// How long a directory of ours may stay without its lock in place before a
// sweep takes it for one a killed process left: far longer than a start-up
// takes from making it to locking it.
inline constexpr std::chrono::seconds kUnlockedGrace{2};

// Removes the directories of `parent` named one of `prefixes` and 6
// alphanumerics (TempDir::create) that a process which is gone left
// behind, each as remove_directory does: our own directories whose lock
// file (TempDir::create_held) no process holds, and those with no lock
// file in place (none yet, or only the one being made, or none any more)
// unchanged for kUnlockedGrace.
void remove_abandoned_dirs(const std::filesystem::path& parent, std::span<const std::string_view> prefixes);

// Whether the process that was `pid` (started at `started`, in clock ticks
// after boot, when known) has ended: there is no such process, it is on
// its way out (killed, its files closing) or a zombie (dead, its parent yet
// to reap it), or another process has taken its pid since.
bool writer_gone(pid_t pid, std::optional<std::uint64_t> started = std::nullopt);

// This user's directory of records of temporaries in `temp_parent`
// (".vorn-dev-mcp-writes-<uid>", 0700): a record there outlives the session
// directory of the server that wrote it, until the temporary it names is
// gone. Made when missing with `make`. Empty when it is not there (or
// cannot be made), or what is there is not a directory of ours that only we
// may enter.
enum class Make { no, yes };
std::filesystem::path records_directory(const std::filesystem::path& temp_parent, Make make = Make::yes);
// Where that directory is, made or not: write_file_atomically makes it
// when it writes the first record there.
std::filesystem::path records_directory_path(const std::filesystem::path& temp_parent);

// Removes the temporaries that the records in `dir` name
// (write_file_atomically) whose writer is gone (writer_gone) or is this
// process, where they are still our own regular files of that name, and
// then their records; a record whose temporary could not be removed stays
// for a later sweep.
void remove_recorded_temporaries(const std::filesystem::path& dir) noexcept;

// The same for the records of the directory beside `dir` (its parent's
// records_directory), and then those in `dir` itself: what the end of a
// session directory `dir` sweeps.
void remove_temporaries_recorded_for(const std::filesystem::path& dir) noexcept;

// Removes `dir` with everything in it, remove_temporaries_recorded_for
// first.
void remove_directory(const std::filesystem::path& dir) noexcept;

// Writes `data` to a new, randomly named file beside `target` (created
// exclusively with mode 0600, flushed to disk) and renames it over
// `target`, so readers see the old content or the new, never a part; the
// file gets `mode` once it is the target (a failure to set it is passed
// over). The temporary file is removed when
// anything fails. With `records` (records_directory, or a private directory
// of this process that remove_directory removes), a record there names the
// temporary for as long as it has a name beside the target, so that a
// writer killed before the rename leaves nothing that a later sweep does
// not find.
[[nodiscard]] vorn::Result<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                                std::string_view data, mode_t mode,
                                                                const std::filesystem::path& records = {});

}  // namespace vorn::dev_mcp
