#pragma once
// The `issues` group: git issues (kind 1621) filed in a repository named on
// the command line or found through the channel's project, read back by id
// or by repository, their status events (1630-1633), and who is assigned to
// them (kind-1 notes folded under a trust rule).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/commands/git_reads.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::issues {

using collab::Tag;
using collab::Task;

struct Create {
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_id;
  std::optional<std::string> channel;
  std::string title;
  std::string content;
  std::vector<std::string> label;
  std::vector<std::string> to;
};

using Get = git_reads::Get;
using List = git_reads::List;

struct Status {
  git_status::StatusTarget target;  // on the issue
  std::optional<std::string> content;
};

struct Assign {
  std::string issue;
  std::string repo_owner;
  std::string repo_id;
  std::vector<std::string> assignee;
  std::optional<std::string> label;
};

struct Unassign : Assign {};

using IssuesCmd = std::variant<Create, Get, List, Status, Assign, Unassign>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<IssuesCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(IssuesCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_create_issue(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_issue_status(const VornClient& client, Status args);

// The repository an issue goes to: the owner (lower-cased) and id.
struct RepoTarget {
  std::string owner;
  std::string repo_id;
};
// Both of --repo-owner and --repo-id (trimmed), else the channel (--channel
// trimmed, else VORN_GIT_ORIGIN_CHANNEL_ID) and its project home.
[[nodiscard]] Task<Result<RepoTarget>> resolve_issue_repo_target(const VornClient& client, const Create& args);

// ---- assignment --------------------------------------------------------------------

enum class IssueAssignmentOperation { Assign, Unassign };

// "Assigned this issue to {}" / "Unassigned {} from this issue".
std::string assignment_content(IssueAssignmentOperation op, std::string_view label);

// One event of the context query, by its five keys.
struct AssignmentEvent {
  std::string id;
  std::string pubkey;
  std::vector<Tag> tags;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
};

// The answer's events; every one must carry "id", "kind", "pubkey",
// "created_at" and "tags" of their types (the text says what is wrong).
[[nodiscard]] vorn::Result<std::vector<AssignmentEvent>, std::string> parse_assignment_events(std::string_view body);

struct AssignmentState {
  std::unordered_set<std::string> assignees;                    // lower-cased keys
  std::unordered_map<std::string, std::string> last_operation;  // key -> id of its last applied note
};

// Who is assigned now: notes of the issue's author or the repository's owner
// count in full, anyone else's only about the signer alone; a
// self-operation naming a prior applies only while that prior is still the
// signer's last operation.
AssignmentState reduce_assignment_operations(std::string_view issue_id, std::string_view issue_author,
                                             std::string_view repo_owner, const std::vector<AssignmentEvent>& events);

// The label of the note: --label trimmed (1 to 128 characters), else the
// short forms of the assignees.
[[nodiscard]] Result<std::string> assignment_note_label(const std::vector<std::string>& assignees,
                                                        const std::optional<std::string>& label);

// The created_at after every note of the signer in the answer, not before now.
std::uint64_t assignment_created_at(const std::vector<AssignmentEvent>& events, std::string_view signer,
                                    std::uint64_t now);

[[nodiscard]] CommandTask publish_issue_assignment_operation(const VornClient& client, Assign args,
                                                             IssueAssignmentOperation op);

}  // namespace vorn::cli::commands::issues
