#pragma once
// The status events (kinds 1630-1633) that `issues status`, `patches status`
// and `pr status` publish on a root event: the status words, the repository
// pair and recipients every one of them settles the same way, and the
// publishing itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/lib/group.hpp"
#include "vorn-sdk/builders/git_patches.hpp"

namespace vorn::cli::commands::git_status {

using collab::Result;
using sdk::builders::GitStatus;
using sdk::builders::GitStatusMeta;

// "open", "merged" or "resolved", "closed", "draft", exactly; User "invalid
// status '{}' — expected one of: open, merged, resolved, closed, draft".
[[nodiscard]] Result<GitStatus> parse_status(std::string_view word);

// The repository of `--repo-owner` and `--repo-id` (both or neither) and the
// recipients: the owner first, then each `--to` not already listed; keys
// checked and lower-cased.
struct RepoAndRecipients {
  std::optional<sdk::builders::GitRepoCoord> repo;
  std::vector<std::string> recipients;
};
[[nodiscard]] Result<RepoAndRecipients> repo_and_recipients(const std::optional<std::string>& repo_owner,
                                              const std::optional<std::string>& repo_id,
                                              const std::vector<std::string>& to);

// Builds the status event, adds the provenance tag, signs, submits and
// prints the relay's answer as it came; a refused write then fails.
[[nodiscard]] CommandTask publish_status(const VornClient& client, GitStatus status, std::string content, GitStatusMeta meta);

}  // namespace vorn::cli::commands::git_status
