#include "vorn-cli/src/commands/git_status.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::git_status {

Result<GitStatus> parse_status(std::string_view word) {
  if (word == "open") return GitStatus::Open;
  if (word == "merged" || word == "resolved") return GitStatus::Merged;
  if (word == "closed") return GitStatus::Closed;
  if (word == "draft") return GitStatus::Draft;
  return std::unexpected(CliError::user("invalid status '" + std::string(word) +
                                        "' \xE2\x80\x94 expected one of: open, merged, resolved, closed, draft"));
}

Result<RepoAndRecipients> repo_and_recipients(const std::optional<std::string>& repo_owner,
                                              const std::optional<std::string>& repo_id,
                                              const std::vector<std::string>& to) {
  RepoAndRecipients out;
  if (repo_owner.has_value() != repo_id.has_value())
    return std::unexpected(CliError::user("--repo-owner and --repo-id must be given together"));
  if (repo_owner) {
    auto owner = collab::lower_hex64(*repo_owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (auto valid = validate::validate_repo_id(*repo_id); !valid) return std::unexpected(std::move(valid.error()));
    out.recipients.push_back(*owner);
    out.repo = sdk::builders::GitRepoCoord{std::move(*owner), *repo_id};
  }
  for (const std::string& value : to) {
    auto key = collab::lower_hex64(value);
    if (!key) return std::unexpected(std::move(key.error()));
    if (std::find(out.recipients.begin(), out.recipients.end(), *key) == out.recipients.end())
      out.recipients.push_back(std::move(*key));
  }
  return out;
}

CommandTask publish_status(const VornClient& client, GitStatus status, std::string content, GitStatusMeta meta) {
  auto built = sdk::builders::build_git_status(status, content, meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  auto tagged = with_git_provenance(std::move(*built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  auto answer = co_await collab::sign_and_submit_at(client, std::move(*tagged), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_answer(*answer);
}

}  // namespace vorn::cli::commands::git_status
