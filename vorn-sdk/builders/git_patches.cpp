/*
 * Builds the unsigned events for patches (kind 1617), pull requests (1618), pull-request updates
 * (1619) and status changes (1630 upward). The first three resolve the repository with repo_ref,
 * let append_repo_head write the shared opening tags and then add their own. A status stands
 * apart: it starts from the event it refers to, and its repository is optional. Many optional
 * fields are tested only when their tag is due, so the tag order also decides which error is
 * returned first. GitAppliedPatchRef::parse prepares the patch references that build_git_status
 * writes as "q" tags.
 */
#include "vorn-sdk/builders/git_patches.hpp"

#include <algorithm>

#include "platform/encoding/hex.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/detail.hpp"
#include "vorn-sdk/builders/git_detail.hpp"

namespace vorn::sdk::builders {

namespace {

// The repository's coordinate and its owner in lower case.
struct RepoRef {
  std::string coordinate;
  std::string owner;
};

// Gives both forms the builders need, the full coordinate for the "a" tag and the bare key for the
// owner's "p" tag, or the first error of the two lookups.
Result<RepoRef> repo_ref(const GitRepoCoord& repo) {
  auto coord = repo.to_a_tag_value();
  if (!coord) return std::unexpected(coord.error());
  auto owner = check_pubkey_hex(repo.owner, "repo owner");
  if (!owner) return std::unexpected(owner.error());
  return RepoRef{std::move(*coord), std::move(*owner)};
}

// Keeps order and repeats. On a bad key the tags already added stay in the list, which is harmless
// to callers here because they drop the event on error.
Result<void> append_recipients(std::vector<Tag>& tags, const std::vector<std::string>& recipients) {
  for (const auto& recipient : recipients) {
    auto key = check_pubkey_hex(recipient, "recipient");
    if (!key) return std::unexpected(key.error());
    VORN_SDK_TRY(append_tag(tags, {"p", *key}));
  }
  return {};
}

// Puts the tag name in front of a list of values, for tags that carry them all: "clone" with a and
// b gives ["clone", a, b]. An empty list would give the bare name, so callers make sure that there
// is at least one value.
std::vector<std::string> with_name(std::string name, const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  parts.reserve(values.size() + 1);
  parts.push_back(std::move(name));
  parts.insert(parts.end(), values.begin(), values.end());
  return parts;
}

// The repository, its earliest unique commit, its owner and the extra
// recipients: the tags every patch and pull-request event opens with.
Result<void> append_repo_head(std::vector<Tag>& tags, const RepoRef& ref, const std::optional<std::string>& euc,
                              const std::vector<std::string>& recipients, bool mark_euc) {
  VORN_SDK_TRY(append_tag(tags, {"a", ref.coordinate}));
  if (euc) {
    VORN_SDK_TRY(check_commit_hex(*euc, "euc"));
    // Patches mark this tag because they may add a plain ["r", commit] later, and the third
    // element tells the two apart. The pull-request builders write no other "r" tag and leave the
    // mark out.
    if (mark_euc) {
      VORN_SDK_TRY(append_tag(tags, {"r", *euc, "euc"}));
    } else {
      VORN_SDK_TRY(append_tag(tags, {"r", *euc}));
    }
  }
  VORN_SDK_TRY(append_tag(tags, {"p", ref.owner}));
  return append_recipients(tags, recipients);
}

}  // namespace

// Splits "ID", "ID:relay" or "ID:relay:KEY". Nothing is rejected here; the id is tested when
// build_git_status uses it.
GitAppliedPatchRef GitAppliedPatchRef::parse(std::string_view text) {
  GitAppliedPatchRef ref;
  auto first = text.find(':');
  ref.event_id = std::string(text.substr(0, first));
  // Without a colon, first is npos and the substr above has already taken the whole text as the
  // id.
  if (first == std::string_view::npos) return ref;
  auto rest = text.substr(first + 1);
  auto last = rest.rfind(':');
  // A relay may contain colons itself, so the last piece counts as a key only if it is 64 hex
  // digits. "ID:relay:7000" keeps "relay:7000" as the relay, while "ID:relay:7000:KEY" splits off
  // KEY. In "ID:KEY" the rest has no colon, so KEY is taken as the relay.
  if (last != std::string_view::npos && platform::encoding::is_hex(rest.substr(last + 1), 64)) {
    ref.relay_url = std::string(rest.substr(0, last));
    ref.pubkey = platform::text::ascii::to_lower(rest.substr(last + 1));
  } else {
    ref.relay_url = std::string(rest);
  }
  return ref;
}

Result<UnsignedEvent> build_git_patch(const GitRepoCoord& repo, std::string_view content, const GitPatchMeta& meta) {
  // Blankness first: an empty patch is refused as unappliable whatever its size.
  if (platform::text::trim(content).empty())
    return std::unexpected(
        SdkError::invalid_input("patch content must not be empty — refusing to publish an unappliable patch"));
  // Patches get their own size limit in place of the default one that the other builders here use.
  VORN_SDK_TRY(check_content_size(content, kMaxDiffContentBytes));
  auto ref = repo_ref(repo);
  if (!ref) return std::unexpected(ref.error());

  UnsignedEvent event;
  event.kind = 1617;
  // The repository's owner, a recipient or an assignee may be the signer.
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_repo_head(tags, *ref, meta.euc, meta.recipients, /*mark_euc=*/true));
  // Marked "reply" in the fourth place, with an empty third element to keep it there.
  if (meta.reply_to) {
    auto id = check_hex_exact(*meta.reply_to, "reply_to");
    if (!id) return std::unexpected(id.error());
    VORN_SDK_TRY(append_tag(tags, {"e", *id, "", "reply"}));
  }
  // Without this test the chain below would quietly prefer root and drop root_revision.
  if (meta.root && meta.root_revision)
    return std::unexpected(SdkError::invalid_input("patch cannot be both --root and --root-revision"));
  if (meta.root) {
    VORN_SDK_TRY(append_tag(tags, {"t", "root"}));
  } else if (meta.root_revision) {
    VORN_SDK_TRY(append_tag(tags, {"t", "root-revision"}));
  }
  // The commit is written twice, under its own name and as a plain "r" tag; the parent commit
  // below gets only the named tag.
  if (meta.commit) {
    VORN_SDK_TRY(check_commit_hex(*meta.commit, "commit"));
    VORN_SDK_TRY(append_tag(tags, {"commit", *meta.commit}));
    VORN_SDK_TRY(append_tag(tags, {"r", *meta.commit}));
  }
  if (meta.parent_commit) {
    VORN_SDK_TRY(check_commit_hex(*meta.parent_commit, "parent_commit"));
    VORN_SDK_TRY(append_tag(tags, {"parent-commit", *meta.parent_commit}));
  }
  if (meta.commit_pgp_sig) VORN_SDK_TRY(append_tag(tags, {"commit-pgp-sig", *meta.commit_pgp_sig}));
  if (meta.committer) {
    const auto& c = *meta.committer;
    VORN_SDK_TRY(append_tag(tags, {"committer", c.name, c.email, c.timestamp, c.tz_offset_minutes}));
  }
  event.content = std::string(content);
  return event;
}

// Content, subject, tip commit and clone URLs are tested before the repository; the optional
// fields follow as their tags are written.
Result<UnsignedEvent> build_git_pull_request(const GitRepoCoord& repo, std::string_view content,
                                             const GitPullRequestMeta& meta) {
  VORN_SDK_TRY(check_content_size(content));
  VORN_SDK_TRY(detail::check_subject(meta.subject));
  VORN_SDK_TRY(check_commit_hex(meta.commit, "commit"));
  if (meta.clone_urls.empty())
    return std::unexpected(
        SdkError::invalid_input("a pull request needs at least one --clone url where the tip commit can be fetched"));
  auto ref = repo_ref(repo);
  if (!ref) return std::unexpected(ref.error());

  UnsignedEvent event;
  event.kind = 1618;
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_repo_head(tags, *ref, meta.euc, meta.recipients, /*mark_euc=*/false));
  VORN_SDK_TRY(append_tag(tags, {"subject", meta.subject}));
  for (const auto& label : meta.labels) VORN_SDK_TRY(append_tag(tags, {"t", label}));
  VORN_SDK_TRY(append_tag(tags, {"c", meta.commit}));
  // The tag carries the parsed UUID written back by to_string(), not the caller's spelling.
  if (meta.channel_id) {
    auto channel = platform::uuid::Uuid::parse(*meta.channel_id);
    if (!channel)
      return std::unexpected(SdkError::invalid_input("channel_id must be a valid UUID: " + channel.error().message()));
    VORN_SDK_TRY(append_tag(tags, {"h", channel->to_string()}));
  }
  VORN_SDK_TRY(append_tag(tags, with_name("clone", meta.clone_urls)));
  if (meta.branch_name) VORN_SDK_TRY(append_tag(tags, {"branch-name", *meta.branch_name}));
  if (meta.merge_base) {
    VORN_SDK_TRY(check_commit_hex(*meta.merge_base, "merge_base"));
    VORN_SDK_TRY(append_tag(tags, {"merge-base", *meta.merge_base}));
  }
  // Written without a marker, unlike the "e" tags of patches and statuses.
  if (meta.revision_of) {
    auto id = check_hex_exact(*meta.revision_of, "revision_of");
    if (!id) return std::unexpected(id.error());
    VORN_SDK_TRY(append_tag(tags, {"e", *id}));
  }
  event.content = std::string(content);
  return event;
}

// Names the pull request by event id and author, both required, and repeats the need for a tip
// commit and at least one clone URL. Subject, labels and branch name have no place in an update.
Result<UnsignedEvent> build_git_pr_update(const GitRepoCoord& repo, std::string_view content,
                                          const GitPrUpdateMeta& meta) {
  VORN_SDK_TRY(check_content_size(content));
  auto pr_event = check_hex_exact(meta.pr_event, "pr_event");
  if (!pr_event) return std::unexpected(pr_event.error());
  auto pr_author = check_pubkey_hex(meta.pr_author, "pr_author");
  if (!pr_author) return std::unexpected(pr_author.error());
  VORN_SDK_TRY(check_commit_hex(meta.commit, "commit"));
  if (meta.clone_urls.empty())
    return std::unexpected(SdkError::invalid_input(
        "a pull request update needs at least one --clone url where the tip commit can be fetched"));
  auto ref = repo_ref(repo);
  if (!ref) return std::unexpected(ref.error());

  UnsignedEvent event;
  event.kind = 1619;
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  VORN_SDK_TRY(append_repo_head(tags, *ref, meta.euc, meta.recipients, /*mark_euc=*/false));
  // The upper-case names keep the pull request and its author apart from the lower-case "p" tags,
  // which hold the owner and the recipients.
  VORN_SDK_TRY(append_tag(tags, {"E", *pr_event}));
  VORN_SDK_TRY(append_tag(tags, {"P", *pr_author}));
  VORN_SDK_TRY(append_tag(tags, {"c", meta.commit}));
  VORN_SDK_TRY(append_tag(tags, with_name("clone", meta.clone_urls)));
  if (meta.merge_base) {
    VORN_SDK_TRY(check_commit_hex(*meta.merge_base, "merge_base"));
    VORN_SDK_TRY(append_tag(tags, {"merge-base", *meta.merge_base}));
  }
  event.content = std::string(content);
  return event;
}

Result<UnsignedEvent> build_git_status(GitStatus status, std::string_view content, const GitStatusMeta& meta) {
  VORN_SDK_TRY(check_content_size(content));

  UnsignedEvent event;
  // The enumerator's value is the offset, so a status with value 2 becomes kind 1632. Reordering
  // GitStatus would change the kinds that are published.
  event.kind = static_cast<std::uint16_t>(1630 + static_cast<int>(status));
  event.allow_self_tagging = true;
  auto& tags = event.tags;
  auto root = check_hex_exact(meta.root_event, "root_event");
  if (!root) return std::unexpected(root.error());
  VORN_SDK_TRY(append_tag(tags, {"e", *root, "", "root"}));
  if (meta.accepted_revision_root) {
    auto id = check_hex_exact(*meta.accepted_revision_root, "accepted_revision_root");
    if (!id) return std::unexpected(id.error());
    VORN_SDK_TRY(append_tag(tags, {"e", *id, "", "reply"}));
  }
  VORN_SDK_TRY(append_recipients(tags, meta.recipients));
  // Adds only the coordinate. The owner gets no "p" tag here, so a caller who wants one must list
  // the owner among the recipients.
  if (meta.repo) {
    auto coord = meta.repo->to_a_tag_value();
    if (!coord) return std::unexpected(coord.error());
    VORN_SDK_TRY(append_tag(tags, {"a", *coord}));
  }
  if (meta.euc) {
    VORN_SDK_TRY(check_commit_hex(*meta.euc, "euc"));
    VORN_SDK_TRY(append_tag(tags, {"r", *meta.euc}));
  }

  // Merge details given with another status are an error and not ignored. Everything after this
  // block runs for Merged alone.
  if (status != GitStatus::Merged) {
    if (!meta.applied_patches.empty() || meta.merge_commit || !meta.applied_as_commits.empty())
      return std::unexpected(SdkError::invalid_input(
          "applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status"));
    event.content = std::string(content);
    return event;
  }

  for (const auto& patch : meta.applied_patches) {
    auto id = check_hex_exact(patch.event_id, "applied_patch");
    if (!id) return std::unexpected(id.error());
    std::vector<std::string> parts{"q", std::move(*id)};
    // Values are read by position: ["q", id, relay, key]. A key without a relay would slide into
    // the relay's place. An empty but present relay passes and keeps the key fourth.
    if (!patch.relay_url && patch.pubkey)
      return std::unexpected(SdkError::invalid_input("applied_patch pubkey hint requires a relay-url hint"));
    if (patch.relay_url) parts.push_back(*patch.relay_url);
    if (patch.pubkey) {
      // Tested here as well because the fields can be filled without going through parse.
      auto key = check_pubkey_hex(*patch.pubkey, "applied_patch pubkey");
      if (!key) return std::unexpected(key.error());
      parts.push_back(std::move(*key));
    }
    VORN_SDK_TRY(append_tag(tags, std::move(parts)));
  }
  if (meta.merge_commit) {
    VORN_SDK_TRY(check_commit_hex(*meta.merge_commit, "merge_commit"));
    VORN_SDK_TRY(append_tag(tags, {"merge-commit", *meta.merge_commit}));
    VORN_SDK_TRY(append_tag(tags, {"r", *meta.merge_commit}));
  }
  // All ids are tested before any of these tags is added. Commits x and y give
  // ["applied-as-commits", x, y], ["r", x] and ["r", y].
  if (!meta.applied_as_commits.empty()) {
    for (const auto& id : meta.applied_as_commits) VORN_SDK_TRY(check_commit_hex(id, "applied_as_commit"));
    VORN_SDK_TRY(append_tag(tags, with_name("applied-as-commits", meta.applied_as_commits)));
    for (const auto& id : meta.applied_as_commits) VORN_SDK_TRY(append_tag(tags, {"r", id}));
  }
  event.content = std::string(content);
  return event;
}

}  // namespace vorn::sdk::builders
