/*
 * Turns a new issue, or a change to an issue's assignees, into an unsigned event tied to a
 * repository by its "a" tag. Each builder tests its input in a fixed order and returns the first
 * error, and the tests pin that order. The four named assignment functions hold no logic: they
 * call build_git_issue_assignee_operation with the operation, and in two cases the absent prior,
 * already chosen.
 */
#include "vorn-sdk/builders/git_issues.hpp"

#include <algorithm>

#include "vorn-sdk/builders/detail.hpp"
#include "vorn-sdk/builders/git_detail.hpp"

namespace vorn::sdk::builders {

// Tags come out as "a", the owner's "p", one "p" per recipient, "subject", then one "t" per label.
// Recipients are tested only while their tags are written, so a bad subject or repository is
// reported before a bad recipient.
Result<UnsignedEvent> build_git_issue(const GitRepoCoord& repo, std::string_view subject, std::string_view content,
                                      const GitIssueMeta& meta) {
  VORN_SDK_TRY(check_content_size(content));
  VORN_SDK_TRY(detail::check_subject(subject));
  auto coord = repo.to_a_tag_value();
  if (!coord) return std::unexpected(coord.error());
  // The coordinate holds the owner only inside a longer string, so the lower-cased key is fetched
  // again for a "p" tag of its own.
  auto owner = check_pubkey_hex(repo.owner, "repo owner");
  if (!owner) return std::unexpected(owner.error());

  UnsignedEvent event;
  event.kind = 1621;
  // The repository's owner, a recipient or an assignee may be the signer.
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_tag(tags, {"a", *coord}));
  VORN_SDK_TRY(append_tag(tags, {"p", *owner}));
  // Order and repeats are kept, unlike the assignees further down: a key listed twice, or equal to
  // the owner, gets another "p" tag.
  for (const auto& recipient : meta.recipients) {
    auto key = check_pubkey_hex(recipient, "recipient");
    if (!key) return std::unexpected(key.error());
    VORN_SDK_TRY(append_tag(tags, {"p", *key}));
  }
  VORN_SDK_TRY(append_tag(tags, {"subject", subject}));
  for (const auto& label : meta.labels) VORN_SDK_TRY(append_tag(tags, {"t", label}));
  event.content = std::string(content);
  return event;
}

// Errors are looked for in the order content size, issue id, repository, number of assignees, each
// assignee, prior. Changing that order changes which message a caller with several mistakes sees.
Result<UnsignedEvent> build_git_issue_assignee_operation(const GitRepoCoord& repo, std::string_view issue_id,
                                                         const std::vector<std::string>& assignees,
                                                         std::string_view content, GitIssueAssigneeOp op,
                                                         std::optional<std::string_view> prior) {
  VORN_SDK_TRY(check_content_size(content));
  auto issue = check_hex_exact(issue_id, "issue");
  if (!issue) return std::unexpected(issue.error());
  auto coord = repo.to_a_tag_value();
  if (!coord) return std::unexpected(coord.error());
  // Counted before duplicates go, so a list of 51 copies of one key is refused.
  if (assignees.empty() || assignees.size() > 50)
    return std::unexpected(SdkError::invalid_input("between 1 and 50 assignees are required"));
  std::vector<std::string> keys;
  keys.reserve(assignees.size());
  // Keys are normalized into a new list before any comparison; otherwise the same key in upper and
  // lower case would count as two assignees.
  for (const auto& assignee : assignees) {
    auto key = check_pubkey_hex(assignee, "assignee");
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  // std::unique drops only neighbouring equals, so the sort has to come first. It also makes the
  // tag order independent of the caller's: keys 3, C, 1, c, 2 become 1, 2, 3, c.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  UnsignedEvent event;
  event.kind = 1;
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  // The empty third element holds a place, so that "root" stays the fourth.
  VORN_SDK_TRY(append_tag(tags, {"e", *issue, "", "root"}));
  VORN_SDK_TRY(append_tag(tags, {"a", *coord}));
  for (auto& key : keys) VORN_SDK_TRY(append_tag(tags, {"p", key}));
  const char* word = op == GitIssueAssigneeOp::Assign ? "assignment" : "unassignment";
  VORN_SDK_TRY(append_tag(tags, {"t", word}));
  // Only nullopt leaves the tag out. A present but empty string is tested like any other id and
  // fails.
  if (prior) {
    auto prior_id = check_hex_exact(*prior, "prior assignment operation");
    if (!prior_id) return std::unexpected(prior_id.error());
    VORN_SDK_TRY(append_tag(tags, {"prior", *prior_id}));
  }
  event.content = std::string(content);
  return event;
}

Result<UnsignedEvent> build_git_issue_assignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                 const std::vector<std::string>& assignees, std::string_view content) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Assign,
                                            std::nullopt);
}

Result<UnsignedEvent> build_git_issue_unassignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                   const std::vector<std::string>& assignees,
                                                   std::string_view content) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Unassign,
                                            std::nullopt);
}

Result<UnsignedEvent> build_git_issue_assignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                            const std::vector<std::string>& assignees,
                                                            std::string_view content,
                                                            std::optional<std::string_view> prior) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Assign, prior);
}

Result<UnsignedEvent> build_git_issue_unassignment_with_prior(const GitRepoCoord& repo, std::string_view issue_id,
                                                              const std::vector<std::string>& assignees,
                                                              std::string_view content,
                                                              std::optional<std::string_view> prior) {
  return build_git_issue_assignee_operation(repo, issue_id, assignees, content, GitIssueAssigneeOp::Unassign, prior);
}

}  // namespace vorn::sdk::builders
