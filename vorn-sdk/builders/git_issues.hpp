/*
 * Declares the builders for issues and for changes to their assignees.
 * build_git_issue_assignee_operation is the general form; the four functions after it fix the
 * operation and, in the two without a prior parameter, pass none. All return either an unsigned
 * event or the first error found, and none signs or sends anything.
 */
#pragma once
// Git issues (kind 1621) and the kind-1 operations that assign people to an
// issue or remove them from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"
#include "vorn-sdk/builders/git.hpp"

namespace vorn::sdk::builders {

// Extras of an issue; a default-constructed value adds no tags. The repository's owner need not be
// listed among the recipients, because build_git_issue writes that "p" tag itself.
struct GitIssueMeta {
  std::vector<std::string> labels;      // one "t" tag each, untested
  std::vector<std::string> recipients;  // further public keys to notify
};

// Decides only the word in the "t" tag, "assignment" or "unassignment"; the kind and the other
// tags are the same for both.
enum class GitIssueAssigneeOp { Assign, Unassign };

// The subject must be 1 to 256 bytes long. The content may be empty.
[[nodiscard]] Result<UnsignedEvent> build_git_issue(const GitRepoCoord& repo, std::string_view subject,
                                                    std::string_view content, const GitIssueMeta& meta);

// `prior` names the assignment operation this one follows.
[[nodiscard]] Result<UnsignedEvent> build_git_issue_assignee_operation(const GitRepoCoord& repo,
                                                                       std::string_view issue_id,
                                                                       const std::vector<std::string>& assignees,
                                                                       std::string_view content, GitIssueAssigneeOp op,
                                                                       std::optional<std::string_view> prior);

// Takes 1 to 50 assignees, counted before repeated keys are merged, and writes no "prior" tag.
[[nodiscard]] Result<UnsignedEvent> build_git_issue_assignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                               const std::vector<std::string>& assignees,
                                                               std::string_view content);
[[nodiscard]] Result<UnsignedEvent> build_git_issue_unassignment(const GitRepoCoord& repo, std::string_view issue_id,
                                                                 const std::vector<std::string>& assignees,
                                                                 std::string_view content);
// With std::nullopt as prior the result equals that of build_git_issue_assignment, so callers with
// an optional prior need not branch.
[[nodiscard]] Result<UnsignedEvent> build_git_issue_assignment_with_prior(const GitRepoCoord& repo,
                                                                          std::string_view issue_id,
                                                                          const std::vector<std::string>& assignees,
                                                                          std::string_view content,
                                                                          std::optional<std::string_view> prior);
[[nodiscard]] Result<UnsignedEvent> build_git_issue_unassignment_with_prior(const GitRepoCoord& repo,
                                                                            std::string_view issue_id,
                                                                            const std::vector<std::string>& assignees,
                                                                            std::string_view content,
                                                                            std::optional<std::string_view> prior);

}  // namespace vorn::sdk::builders
