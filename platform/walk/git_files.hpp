#pragma once
// Where git keeps the ignore rules that are not in the work tree: the
// repository's info/exclude and the global excludes file named by
// core.excludesFile (or git's default location).

#include <optional>
#include <string>

namespace vorn::platform::walk {

struct GitRepository {
  std::string work_tree;   // absolute, the directory holding .git
  std::string common_dir;  // where info/ and config live (worktrees share it)
};

// The repository whose work tree holds `abs_dir` (the directory itself or
// the nearest parent with a .git entry), or nothing.
std::optional<GitRepository> find_repository(const std::string& abs_dir);

// core.excludesFile from the system, global and repository configuration
// and GIT_CONFIG_COUNT (the last setting wins), "~/" expanded; else
// $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. Nothing when no
// location can be formed.
std::optional<std::string> global_excludes_file(const std::optional<std::string>& common_dir);

// A file's bytes, at most 1 MiB of them; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace vorn::platform::walk
