#pragma once
// The `patches` group: NIP-34 patches (kind 1617) whose content is a
// `git format-patch` text, read back by id or by repository, and the status
// events on the root patch of a series or revision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/commands/git_reads.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-sdk/builders/git_patches.hpp"

namespace vorn::cli::commands::patches {

struct Send {
  std::string repo_owner;
  std::string repo_id;
  std::string patch_file;
  std::optional<std::string> euc;
  std::vector<std::string> to;
  std::optional<std::string> reply_to;
  bool root = false;
  bool root_revision = false;
  std::optional<std::string> commit;
  std::optional<std::string> parent_commit;
  std::optional<std::string> commit_pgp_sig;
  std::optional<std::string> committer;
};

using Get = git_reads::Get;
using List = git_reads::List;  // no label

struct Status {
  git_status::StatusTarget target;  // on the root patch
  std::optional<std::string> content;
  std::optional<std::string> revision;
  std::vector<std::string> q;
  std::optional<std::string> merge_commit;
  std::vector<std::string> applied_as_commit;
};

using PatchesCmd = std::variant<Send, Get, List, Status>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<PatchesCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(PatchesCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_send_patch(const VornClient& client, Send args);
[[nodiscard]] CommandTask cmd_patch_status(const VornClient& client, Status args);

// "name|email|timestamp|tz-offset-minutes", four pieces taken as they stand.
[[nodiscard]] Result<sdk::builders::GitCommitter> parse_committer(std::string_view text);

}  // namespace vorn::cli::commands::patches
