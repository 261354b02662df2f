#pragma once
// The git events by which changes reach a repository and are judged: patches
// (1617), pull requests (1618), pull-request updates (1619) and status events
// (1630-1633), plus the text form of an applied-patch reference.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"
#include "vorn-sdk/builders/git.hpp"

namespace vorn::sdk::builders {

struct GitCommitter {
  std::string name;
  std::string email;
  std::string timestamp;
  std::string tz_offset_minutes;
};

struct GitPatchMeta {
  std::vector<std::string> recipients;
  std::optional<std::string> euc;       // earliest unique commit of the repository
  std::optional<std::string> reply_to;  // the patch this one follows in a series
  bool root = false;
  bool root_revision = false;
  std::optional<std::string> commit;
  std::optional<std::string> parent_commit;
  std::optional<std::string> commit_pgp_sig;  // passed through untested
  std::optional<GitCommitter> committer;
};

struct GitPullRequestMeta {
  std::string subject;
  std::vector<std::string> labels;
  std::vector<std::string> recipients;
  std::string commit;                   // tip of the branch to pull
  std::vector<std::string> clone_urls;  // where the tip can be fetched; at least one
  std::optional<std::string> euc;
  std::optional<std::string> channel_id;  // UUID of the discussion channel
  std::optional<std::string> branch_name;
  std::optional<std::string> merge_base;
  std::optional<std::string> revision_of;  // the patch or pull request this one revises
};

struct GitPrUpdateMeta {
  std::string pr_event;
  std::string pr_author;
  std::string commit;
  std::vector<std::string> clone_urls;
  std::vector<std::string> recipients;
  std::optional<std::string> euc;
  std::optional<std::string> merge_base;
};

// The event kind is 1630 plus the value.
enum class GitStatus { Open = 0, Merged = 1, Closed = 2, Draft = 3 };

// A patch that a merged status applied. Text form: "<id>", "<id>:<relay>" or
// "<id>:<relay>:<64-hex pubkey>"; the relay URL may itself hold colons.
struct GitAppliedPatchRef {
  std::string event_id;
  std::optional<std::string> relay_url;
  std::optional<std::string> pubkey;

  static GitAppliedPatchRef parse(std::string_view text);
  bool operator==(const GitAppliedPatchRef&) const = default;
};

struct GitStatusMeta {
  std::string root_event;  // the issue, pull request or first patch
  std::optional<std::string> accepted_revision_root;
  std::vector<std::string> recipients;
  std::optional<GitRepoCoord> repo;
  std::optional<std::string> euc;
  // Merged status only.
  std::vector<GitAppliedPatchRef> applied_patches;
  std::optional<std::string> merge_commit;
  std::vector<std::string> applied_as_commits;
};

[[nodiscard]] Result<UnsignedEvent> build_git_patch(const GitRepoCoord& repo, std::string_view content,
                                                    const GitPatchMeta& meta);
[[nodiscard]] Result<UnsignedEvent> build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                                           const GitPullRequestMeta& meta);
[[nodiscard]] Result<UnsignedEvent> build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                                        const GitPrUpdateMeta& meta);
[[nodiscard]] Result<UnsignedEvent> build_git_status(GitStatus status, std::string_view content,
                                                     const GitStatusMeta& meta);

}  // namespace vorn::sdk::builders
