#pragma once
// The status events (kinds 1630-1633) that `issues status`, `patches status`
// and `pr status` publish on a root event: the subcommand's shared options,
// the status words, the repository pair and recipients every one of them
// settles the same way, and the publishing itself, which the groups' other
// git writes share.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"
#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/lib/group.hpp"
#include "vorn-sdk/builders/git_patches.hpp"

namespace vorn::cli::commands::git_status {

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

// ---- the status subcommands -----------------------------------------------

// What every status subcommand is given besides its body and options of its
// own. `root` is the event the status is set on, whatever its group calls it
// ("issue", "root", "pr").
struct StatusTarget {
  std::string root;
  std::string status;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_id;
  std::optional<std::string> euc;
  std::vector<std::string> to;
};

// The opening of a status subcommand: its about text, `root` and the required
// status word, one of open, `done_word` ("merged" or "resolved"), closed and
// draft.
platform::args::Command status_command(std::string about, platform::args::Arg root, std::string done_word);
// The repository pair (each requiring the other) and --euc, after the body.
platform::args::Command with_repo_options(platform::args::Command cmd);
// --to, whose help names `usual` as the usual extra recipients ("the issue
// author").
platform::args::Arg to_arg(std::string_view usual);

// The target from a status subcommand's matches, `root_id` naming its root
// argument; the first required argument missing is the failure.
[[nodiscard]] MatchResult<StatusTarget> target_from_matches(const platform::args::Matches& m, std::string_view root_id);

// --content of a status subcommand: its text, or standard input for "-";
// the empty text without it.
[[nodiscard]] Result<std::string> read_content(const std::optional<std::string>& content);

// A status event to publish.
struct StatusDraft {
  GitStatus status;
  std::string content;
  GitStatusMeta meta;  // root, recipients, repository and euc set
};
// Checks and reads, in this order: the root id, the status word, the body
// (`read_body`, which may read standard input), then the repository and
// recipients.
[[nodiscard]] Result<StatusDraft> draft_status(const StatusTarget& target,
                                               const std::function<Result<std::string>()>& read_body);

// Builds the status event and publishes it as publish_git_event does.
[[nodiscard]] CommandTask publish_status(const VornClient& client, StatusDraft draft);

// The event ids, keys and commits a git builder took from the command line
// are public once it has built its event: stderr quotes them again
// (platform::held::accept_public_id).
void release_ids(const sdk::builders::GitPatchMeta& meta);
void release_ids(const sdk::builders::GitPullRequestMeta& meta);
void release_ids(const sdk::builders::GitPrUpdateMeta& meta);
void release_ids(const GitStatusMeta& meta);

// Adds the provenance tag to a built git event, signs, submits and prints the
// relay's answer as it came; a refused write then fails.
[[nodiscard]] CommandTask publish_git_event(const VornClient& client, platform::nostr::UnsignedEvent built);

}  // namespace vorn::cli::commands::git_status
