/*
 * Turns the arguments of a status subcommand into a status event and publishes it.
 * target_from_matches collects the raw words, draft_status checks them and reads the body, and
 * publish_status builds the event, releases its ids and hands it to publish_git_event for tagging,
 * signing, submission and printing. Each step passes its failure up, so a bad argument stops the
 * command before anything is submitted.
 */
#include "vorn-cli/src/commands/git_status.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::git_status {

namespace args = platform::args;
using namespace arg_helpers;

// The match is case-sensitive, so `Open` fails. `merged` and `resolved` give the same status, and
// the draft no longer tells which of them was typed.
Result<GitStatus> parse_status(std::string_view word) {
  if (word == "open") return GitStatus::Open;
  if (word == "merged" || word == "resolved") return GitStatus::Merged;
  if (word == "closed") return GitStatus::Closed;
  if (word == "draft") return GitStatus::Draft;
  // The escapes are the UTF-8 bytes of an em dash. The space after \x94 matters: a hex digit there
  // would be read as part of the escape.
  return std::unexpected(CliError::user("invalid status '" + std::string(word) +
                                        "' \xE2\x80\x94 expected one of: open, merged, resolved, closed, draft"));
}

Result<RepoAndRecipients> repo_and_recipients(const std::optional<std::string>& repo_owner,
                                              const std::optional<std::string>& repo_id,
                                              const std::vector<std::string>& to) {
  RepoAndRecipients out;
  // Half a pair is refused here as well as by the parser's requires_arg, which covers callers that
  // fill the optionals themselves. With neither given, `repo` stays unset and the recipients come
  // from `to` alone.
  if (repo_owner.has_value() != repo_id.has_value())
    return std::unexpected(CliError::user("--repo-owner and --repo-id must be given together"));
  if (repo_owner) {
    auto owner = collab::lower_hex64(*repo_owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // The repository id is checked but kept as typed; only the keys are lower-cased.
    if (auto valid = validate::validate_repo_id(*repo_id); !valid) return std::unexpected(std::move(valid.error()));
    // The owner is copied here because the next line moves it away; in the opposite order an
    // emptied string could be listed.
    out.recipients.push_back(*owner);
    out.repo = sdk::builders::GitRepoCoord{std::move(*owner), *repo_id};
  }
  for (const std::string& value : to) {
    auto key = collab::lower_hex64(value);
    if (!key) return std::unexpected(std::move(key.error()));
    // The comparison uses the lower-cased key, so a --to that repeats the owner in capitals is
    // dropped too. With owner b… and --to c…, B… the list becomes b…, c….
    if (std::find(out.recipients.begin(), out.recipients.end(), *key) == out.recipients.end())
      out.recipients.push_back(std::move(*key));
  }
  return out;
}

// The parser offers just the caller's `done_word`, so it is narrower than parse_status, which
// takes both spellings for any group.
args::Command status_command(std::string about, args::Arg root, std::string done_word) {
  return args::Command("status")
      .about(std::move(about))
      .arg(std::move(root))
      .arg(required("status", "STATUS", "New status")
               .possible_values({args::PossibleValue("open"), args::PossibleValue(std::move(done_word)),
                                 args::PossibleValue("closed"), args::PossibleValue("draft")}));
}

args::Command with_repo_options(args::Command cmd) {
  return cmd
      .arg(option("repo_owner", "REPO_OWNER", "Repo owner pubkey \xE2\x80\x94 requires --repo-id")
               .requires_arg("repo_id"))
      .arg(option("repo_id", "REPO_ID", "Repo identifier (d-tag) \xE2\x80\x94 requires --repo-owner")
               .requires_arg("repo_owner"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"));
}

args::Arg to_arg(std::string_view usual) {
  return repeated("to", "to", "TO",
                  "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
                  "automatically when --repo-owner is given) \xE2\x80\x94 e.g. " +
                      std::string(usual) + ". Can be specified multiple times");
}

// `root_id` must be the id of the argument that was given to status_command as `root`. The status
// is still the raw word here; draft_status parses it.
MatchResult<StatusTarget> target_from_matches(const args::Matches& m, std::string_view root_id) {
  auto root = need(m, root_id);
  if (!root) return std::unexpected(root.error());
  auto status = need(m, "status");
  if (!status) return std::unexpected(status.error());
  return StatusTarget{std::move(*root),   std::move(*status), text(m, "repo_owner"),
                      text(m, "repo_id"), text(m, "euc"),     all(m, "to")};
}

Result<std::string> read_content(const std::optional<std::string>& content) {
  // A missing --content must not fall through to read_or_stdin, or a command without a body could
  // wait for input.
  if (!content) return std::string();
  return validate::read_or_stdin(*content);
}

Result<StatusDraft> draft_status(const StatusTarget& target, const std::function<Result<std::string>()>& read_body) {
  auto root = collab::lower_hex64(target.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto status = parse_status(target.status);
  if (!status) return std::unexpected(std::move(status.error()));
  // Called at most once, and not at all when the root or the status word fails. The repository
  // comes later, so a failing body is reported ahead of a half-given pair.
  auto body = read_body();
  if (!body) return std::unexpected(std::move(body.error()));
  auto settled = repo_and_recipients(target.repo_owner, target.repo_id, target.to);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // Fields of `meta` not assigned below, such as merge_commit, keep their defaults; a caller can
  // set them before publish_status.
  StatusDraft draft{*status, std::move(*body), {}};
  draft.meta.root_event = std::move(*root);
  draft.meta.recipients = std::move(settled->recipients);
  draft.meta.repo = std::move(settled->repo);
  draft.meta.euc = target.euc;
  return draft;
}

namespace {

// Takes pointers so that no optional is copied into the list. Unset optionals are skipped, but the
// pointers themselves must not be null.
void release_each(std::initializer_list<const std::optional<std::string>*> values,
                  const std::vector<std::string>& more) {
  for (const std::optional<std::string>* value : values)
    if (*value) platform::held::accept_public_id(**value);
  for (const std::string& value : more) platform::held::accept_public_id(value);
}

}  // namespace

void release_ids(const sdk::builders::GitPatchMeta& meta) {
  release_each({&meta.euc, &meta.reply_to, &meta.commit, &meta.parent_commit}, meta.recipients);
}

void release_ids(const sdk::builders::GitPullRequestMeta& meta) {
  // `commit` is a plain string in this meta, unlike the optional one of a patch, so it cannot join
  // the list of optionals.
  platform::held::accept_public_id(meta.commit);
  release_each({&meta.euc, &meta.merge_base, &meta.revision_of}, meta.recipients);
}

void release_ids(const sdk::builders::GitPrUpdateMeta& meta) {
  platform::held::accept_public_id(meta.commit);
  release_each({&meta.euc, &meta.merge_base}, meta.recipients);
}

void release_ids(const GitStatusMeta& meta) {
  release_each({&meta.accepted_revision_root, &meta.euc, &meta.merge_commit}, meta.applied_as_commits);
  for (const sdk::builders::GitAppliedPatchRef& patch : meta.applied_patches) {
    platform::held::accept_public_id(patch.event_id);
    if (patch.pubkey) platform::held::accept_public_id(*patch.pubkey);
  }
}

CommandTask publish_status(const VornClient& client, StatusDraft draft) {
  auto built = sdk::builders::build_git_status(draft.status, draft.content, draft.meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  // Must follow the build check, so that values the builder turned down are not released, and
  // precede the submission, whose errors may quote them.
  release_ids(draft.meta);
  co_return co_await publish_git_event(client, std::move(*built));
}

CommandTask publish_git_event(const VornClient& client, platform::nostr::UnsignedEvent built) {
  // The tag has to go in before signing: a Nostr event's id and signature cover its tags, so
  // adding one afterwards would invalidate both.
  auto tagged = with_git_provenance(std::move(built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  auto answer = co_await collab::sign_and_submit_at(client, std::move(*tagged), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_answer(*answer);
}

}  // namespace vorn::cli::commands::git_status
