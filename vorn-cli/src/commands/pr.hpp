#pragma once
// The `pr` group: NIP-34 pull requests (kind 1618) naming a tip commit and
// where it can be fetched, updates that move them to a new tip (1619),
// reading them back, and their status events.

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

namespace vorn::cli::commands::pr {

struct Open {
  std::string repo_owner;
  std::string repo_id;
  std::string subject;
  std::optional<std::string> body;
  std::optional<std::string> body_file;
  std::string commit;
  std::vector<std::string> clone;
  std::optional<std::string> branch_name;
  std::optional<std::string> merge_base;
  std::optional<std::string> euc;
  std::vector<std::string> label;
  std::vector<std::string> to;
  std::optional<std::string> channel;
  std::optional<std::string> revision_of;
};

struct Update {
  std::string repo_owner;
  std::string repo_id;
  std::string pr;
  std::string pr_author;
  std::string commit;
  std::vector<std::string> clone;
  std::optional<std::string> body;
  std::optional<std::string> body_file;
  std::optional<std::string> merge_base;
  std::optional<std::string> euc;
  std::vector<std::string> to;
};

using Get = git_reads::Get;
using List = git_reads::List;

struct Status {
  git_status::StatusTarget target;  // on the pull request
  std::optional<std::string> body;
  std::optional<std::string> body_file;
  std::optional<std::string> merge_commit;
};

using PrCmd = std::variant<Open, Update, Get, List, Status>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<PrCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(PrCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_open_pr(const VornClient& client, Open args);
[[nodiscard]] CommandTask cmd_update_pr(const VornClient& client, Update args);
[[nodiscard]] CommandTask cmd_pr_status(const VornClient& client, Status args);

// --body (its text, or standard input for "-"), --body-file (the file, or
// standard input for "-"), or the empty text.
[[nodiscard]] Result<std::string> read_optional_body(const std::optional<std::string>& body,
                                                     const std::optional<std::string>& body_file);

}  // namespace vorn::cli::commands::pr
