/*
 * Builds the `pr` command tree, reads the parsed arguments into one record per subcommand, and
 * runs that record. Opening, updating and setting a status all check their input, take an optional
 * body from text, a file or stdin, and publish an event. Opening signs and submits the event
 * itself because it prints a link made from the event's id; the other two leave that to the shared
 * git status helpers. Getting and listing go to the shared git readers with the pull request kind.
 */
#include "vorn-cli/src/commands/pr.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/git_patches.hpp"

namespace vorn::cli::commands::pr {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;
using platform::json::Json;

// Passed to the get and list readers. Updates have a kind of their own, 1619, so these two
// commands do not ask for them.
constexpr std::uint32_t kPullRequestKind = 1618;
constexpr std::string_view kCloneExample = "https://relay.example/git/owner/myrepo";

// --body and --body-file, which exclude each other.
args::Command with_body(args::Command cmd, std::string body_help, std::string file_help) {
  // The conflict is declared on both options, so the parser refuses the pair whichever comes
  // first. Neither is required.
  return cmd.arg(option("body", "BODY", std::move(body_help)).conflicts_with("body_file"))
      .arg(option("body_file", "BODY_FILE", std::move(file_help)).conflicts_with("body"));
}

args::Arg to_arg(std::string help) { return repeated("to", "to", "TO", std::move(help)); }

args::Command open_command() {
  args::Command cmd = args::Command("open")
                          .about("Open a git pull request (NIP-34 kind:1618)")
                          .arg(git_reads::repo_owner_arg())
                          .arg(git_reads::repo_id_arg())
                          .arg(required("subject", "SUBJECT", "Pull request subject/header").alias("title"));
  cmd = with_body(std::move(cmd), "Pull request body markdown. Use '-' to read from stdin",
                  "Path to pull request body markdown, or '-' to read from stdin");
  return cmd.arg(required("commit", "COMMIT", "Tip commit of the PR branch"))
      .arg(repeated("clone", "clone", "CLONE",
                    "Clone URL where the tip commit can be fetched \xE2\x80\x94 can be specified multiple times")
               .required())
      .arg(option("branch_name", "BRANCH_NAME", "Recommended branch name"))
      .arg(option("merge_base", "MERGE_BASE", "Most recent common ancestor with the target branch"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"))
      .arg(repeated("label", "label", "LABEL", "Label \xE2\x80\x94 can be specified multiple times"))
      .arg(to_arg("Additional recipient pubkey(s) \xE2\x80\x94 can be specified multiple times"))
      .arg(option("channel", "CHANNEL", "Channel where this pull request originated (NIP-29 h-tag)"))
      .arg(option("revision_of", "REVISION_OF", "Root patch event id this PR revises"))
      .after_help(
          "Examples:\n"
          "  vorn pr open --repo-owner <hex> --repo-id myrepo --subject 'Fix bug' --body-file - --commit "
          "$(git rev-parse HEAD) --clone " +
          std::string(kCloneExample) +
          " --branch-name fix-bug\n"
          "  vorn pr update --repo-owner <hex> --repo-id myrepo --pr <event> --pr-author <hex> --commit "
          "$(git rev-parse HEAD) --clone " +
          std::string(kCloneExample));
}

// Unlike `open` it needs the event id and the author of the pull request being updated, and has no
// subject, labels, channel or branch name.
args::Command update_command() {
  args::Command cmd =
      args::Command("update")
          .about("Update a git pull request tip (NIP-34 kind:1619)")
          .arg(git_reads::repo_owner_arg())
          .arg(git_reads::repo_id_arg())
          .arg(required("pr", "PR", "Pull request event id being updated"))
          .arg(required("pr_author", "PR_AUTHOR", "Pull request author's pubkey"))
          .arg(required("commit", "COMMIT", "Updated tip commit of the PR branch"))
          .arg(repeated("clone", "clone", "CLONE",
                        "Clone URL where the updated tip commit can be fetched \xE2\x80\x94 can be specified multiple "
                        "times")
                   .required());
  cmd = with_body(std::move(cmd), "Markdown context for the update. Use '-' to read from stdin",
                  "Path to markdown context for the update, or '-' to read from stdin");
  return cmd.arg(option("merge_base", "MERGE_BASE", "Most recent common ancestor with the target branch"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"))
      .arg(to_arg("Additional recipient pubkey(s) \xE2\x80\x94 can be specified multiple times"));
}

args::Command status_command() {
  auto cmd =
      git_status::status_command("Set status on a PR (open/merged/closed/draft \xE2\x80\x94 NIP-34 kind:1630-1633)",
                                 required("pr", "PR", "Pull request event id"), "merged");
  // The status takes --body and --body-file where the patches command has a single --content,
  // which is why its handler passes a different reader.
  cmd = with_body(std::move(cmd), "Markdown context for the status change. Use '-' to read from stdin",
                  "Path to markdown context for the status change, or '-' to read from stdin");
  return git_status::with_repo_options(std::move(cmd))
      .arg(git_status::to_arg("PR author/reviewers"))
      .arg(option("merge_commit", "MERGE_COMMIT", "Merge commit id (status=merged only)"));
}

}  // namespace

args::Command command() {
  return args::Command("pr")
      .subcommand(open_command())
      .subcommand(update_command())
      .subcommand(git_reads::get_command("Get a PR by event id", "PR event id (64-char hex)"))
      .subcommand(git_reads::list_command("List PRs for a repo", "Filter by PR author pubkey", true))
      .subcommand(status_command());
}

MatchResult<PrCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") return git_reads::get_from_matches(m);
  if (name == "status") {
    // "pr" is the id of the argument that names the event the status is set on.
    auto target = git_status::target_from_matches(m, "pr");
    if (!target) return std::unexpected(target.error());
    return Status{std::move(*target), text(m, "body"), text(m, "body_file"), text(m, "merge_commit")};
  }
  if (name == "list") return git_reads::list_from_matches(m, true);
  // Unknown names are turned away before any value is taken. From here on the name is open or
  // update, and both need an owner and a repository id.
  if (name != "open" && name != "update") return unrecognized_subcommand(name);
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  if (name == "open") {
    auto subject = need(m, "subject");
    if (!subject) return std::unexpected(subject.error());
    auto commit = need(m, "commit");
    if (!commit) return std::unexpected(commit.error());
    // Filled by position in the order of Open's fields. Many of them are optional strings, so a
    // swapped pair would compile and go unnoticed.
    return Open{std::move(*owner),     std::move(*id),        std::move(*subject), text(m, "body"),
                text(m, "body_file"),  std::move(*commit),    all(m, "clone"),     text(m, "branch_name"),
                text(m, "merge_base"), text(m, "euc"),        all(m, "label"),     all(m, "to"),
                text(m, "channel"),    text(m, "revision_of")};
  }
  // What is left is `update`, since the branch above returns in all cases.
  auto pr = need(m, "pr");
  if (!pr) return std::unexpected(pr.error());
  auto author = need(m, "pr_author");
  if (!author) return std::unexpected(author.error());
  auto commit = need(m, "commit");
  if (!commit) return std::unexpected(commit.error());
  // By position again, and in another order than Open: the commit comes before the clone URLs and
  // the body after them.
  return Update{std::move(*owner),     std::move(*id),  std::move(*pr),  std::move(*author),
                std::move(*commit),    all(m, "clone"), text(m, "body"), text(m, "body_file"),
                text(m, "merge_base"), text(m, "euc"),  all(m, "to")};
}

// The record lives in the coroutine's frame and is moved into the handler. The client is only
// referred to, so it must outlive the returned task.
CommandTask dispatch(PrCmd cmd, VornClient& client) {
  if (auto* open = std::get_if<Open>(&cmd)) co_return co_await cmd_open_pr(client, std::move(*open));
  if (auto* update = std::get_if<Update>(&cmd)) co_return co_await cmd_update_pr(client, std::move(*update));
  if (auto* list = std::get_if<List>(&cmd))
    co_return co_await git_reads::print_events(client, kPullRequestKind, std::move(*list));
  if (auto* status = std::get_if<Status>(&cmd)) co_return co_await cmd_pr_status(client, std::move(*status));
  // Get is what remains; a new alternative of PrCmd needs a branch above, or std::get throws.
  co_return co_await git_reads::print_event(client, kPullRequestKind, std::move(std::get<Get>(cmd)));
}

// Yields the body for all three writing commands. With neither option the result is an empty
// string and not an error, so a pull request can be opened without a body.
Result<std::string> read_optional_body(const std::optional<std::string>& body,
                                       const std::optional<std::string>& body_file) {
  // The parser already excludes the pair. This check holds for records that were filled in some
  // other way.
  if (body && body_file) return std::unexpected(CliError::user("--body and --body-file are mutually exclusive"));
  // Here the option's value is the body itself, or "-" for stdin; below it is a path, or "-" for
  // stdin.
  if (body) return validate::read_or_stdin(*body);
  if (body_file) return validate::read_file_or_stdin(*body_file);
  return std::string();
}

CommandTask cmd_open_pr(const VornClient& client, Open args) {
  // Owner and id are checked before the body is read, so a mistyped argument fails without first
  // waiting for stdin.
  auto owner = collab::lower_hex64(args.repo_owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(args.repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto body = read_optional_body(args.body, args.body_file);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The fields are moved out of `args`, which must not be asked for them again. Only repo_id is
  // left in place, for the coordinate and for the link.
  builders::GitPullRequestMeta meta;
  meta.recipients = std::move(args.to);
  meta.subject = std::move(args.subject);
  meta.labels = std::move(args.label);
  meta.commit = std::move(args.commit);
  meta.clone_urls = std::move(args.clone);
  meta.euc = std::move(args.euc);
  meta.channel_id = std::move(args.channel);
  meta.branch_name = std::move(args.branch_name);
  meta.merge_base = std::move(args.merge_base);
  meta.revision_of = std::move(args.revision_of);
  // The owner is passed in the checked form that lower_hex64 returned, not as typed.
  auto built = builders::build_git_pull_request(builders::GitRepoCoord{*owner, args.repo_id}, *body, meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  git_status::release_ids(meta);
  // Must come before signing: a Nostr event's id is a hash over its tags and content, so anything
  // added later would make id and signature wrong.
  auto tagged = with_git_provenance(std::move(*built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  // Signed here as a step of its own because the link needs the id, which is fixed once the event
  // is complete.
  auto signed_event = client.sign_event(*tagged);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // Made before the submission, which moves the event away.
  const std::string link = links::pull_request_link(signed_event->id, *owner, args.repo_id);
  auto answer = co_await client.submit_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Reached only when the submission gave an answer, so a failed one prints no link.
  co_return collab::print_created(*answer, "link", link);
}

CommandTask cmd_update_pr(const VornClient& client, Update args) {
  auto owner = collab::lower_hex64(args.repo_owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(args.repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // The event id and the author go through the same check as the owner, again ahead of reading the
  // body. A bad value in any of them ends the command before stdin is touched.
  auto pr_event = collab::lower_hex64(args.pr);
  if (!pr_event) co_return std::unexpected(std::move(pr_event.error()));
  auto pr_author = collab::lower_hex64(args.pr_author);
  if (!pr_author) co_return std::unexpected(std::move(pr_author.error()));
  auto body = read_optional_body(args.body, args.body_file);
  if (!body) co_return std::unexpected(std::move(body.error()));
  builders::GitPrUpdateMeta meta;
  meta.recipients = std::move(args.to);
  // The checked forms are stored, not the text as typed.
  meta.pr_event = std::move(*pr_event);
  meta.pr_author = std::move(*pr_author);
  meta.commit = std::move(args.commit);
  meta.clone_urls = std::move(args.clone);
  meta.euc = std::move(args.euc);
  meta.merge_base = std::move(args.merge_base);
  // Needs the whole meta; what is set after this line is not part of the event.
  auto built = builders::build_git_pr_update(builders::GitRepoCoord{*owner, args.repo_id}, *body, meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  git_status::release_ids(meta);
  // No link is made here, so signing and submitting can be left to the shared helper that patches
  // use too.
  co_return co_await git_status::publish_git_event(client, std::move(*built));
}

CommandTask cmd_pr_status(const VornClient& client, Status args) {
  // The body is handed over as a function, so draft_status decides whether and when it is read.
  // The lambda refers to `args`, so both body options must still be in place during this call.
  auto draft = git_status::draft_status(args.target, [&] { return read_optional_body(args.body, args.body_file); });
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // Set on the draft before it is moved into publish_status; afterwards it would miss the
  // published event.
  draft->meta.merge_commit = std::move(args.merge_commit);
  co_return co_await git_status::publish_status(client, std::move(*draft));
}

}  // namespace vorn::cli::commands::pr
