/*
 * Builds the command tree for filing, reading and assigning git issues, turns the parsed matches
 * into one IssuesCmd alternative, and runs it. The builders and from_matches share argument ids as
 * plain strings, so an id renamed on one side must be renamed on the other. dispatch moves the
 * chosen alternative into its coroutine: creation runs from repository lookup through building,
 * tagging and signing to submission, while status changes and reads go through git_status and
 * git_reads. Creation stops at its first failed Result.
 */
#include "vorn-cli/src/commands/issues.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/commands/project_channel.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/git_issues.hpp"

namespace vorn::cli::commands::issues {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;
using platform::json::Json;

constexpr std::string_view kHomeHelp =
    "Optional when `--channel` (or `VORN_GIT_ORIGIN_CHANNEL_ID`) names a project home";

args::Command create_command() {
  return args::Command("create")
      .about("Create a git issue (NIP-34 kind:1621)")
      .arg(option("repo_owner", "REPO_OWNER", "Repo owner pubkey (64-char hex). " + std::string(kHomeHelp)))
      .arg(option("repo_id", "REPO_ID", "Repo identifier (d-tag). " + std::string(kHomeHelp)))
      .arg(option("channel", "CHANNEL",
                  "Project home channel. Infers the repository, creating one bound to this project when none "
                  "exists. Defaults to `VORN_GIT_ORIGIN_CHANNEL_ID`"))
      .arg(required("title", "TITLE", "Issue title").alias("subject"))
      .arg(required("content", "CONTENT", "Issue body, markdown. Use '-' to read from stdin"))
      .arg(repeated("label", "label", "LABEL", "Label \xE2\x80\x94 can be specified multiple times"))
      .arg(repeated("to", "to", "TO", "Additional recipient pubkey(s) \xE2\x80\x94 can be specified multiple times"));
}

// Assign and unassign differ in name and help text but share their argument ids, which lets
// from_matches read both through one path.
args::Command assignment_command(std::string name, std::string about, std::string assignee_help,
                                 std::string label_help) {
  return args::Command(std::move(name))
      .about(std::move(about))
      .arg(required("issue", "ISSUE", "Issue event id (64-char hex)"))
      .arg(git_reads::repo_owner_arg())
      .arg(git_reads::repo_id_arg())
      .arg(repeated("assignee", "assignee", "ASSIGNEE", std::move(assignee_help)).required())
      .arg(option("label", "LABEL", std::move(label_help)));
}

args::Command status_command() {
  auto cmd = git_status::status_command(
      "Set status on an issue (open/resolved/closed/draft \xE2\x80\x94 NIP-34 kind:1630-1633)",
      required("issue", "ISSUE", "Issue event id"), "resolved");
  cmd.arg(option("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"));
  return git_status::with_repo_options(std::move(cmd)).arg(git_status::to_arg("the issue author"));
}

// Treats a blank value as not given: "  " yields nullopt and " r1 " yields "r1".
// resolve_issue_repo_target relies on this to move on to the next source when a flag holds just
// whitespace.
std::optional<std::string> trimmed_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The names given here are matched as text in from_matches; a subcommand added here without a
// branch there ends in unrecognized_subcommand.
args::Command command() {
  return args::Command("issues")
      .subcommand(create_command())
      .subcommand(git_reads::get_command("Get an issue by event id", "Issue event id (64-char hex)"))
      .subcommand(git_reads::list_command("List issues for a repo", "Filter by issue author pubkey", true))
      .subcommand(status_command())
      .subcommand(assignment_command(
          "assign",
          "Assign an issue to one or more people or agents. Only assignments signed by the issue author or repo "
          "owner are trusted by clients; anyone may assign themselves (sole assignee = your own pubkey)",
          "Assignee pubkey (64-char hex) \xE2\x80\x94 can be specified multiple times",
          "Human-readable assignee name(s) for the note body, e.g. \"Ostrel\". Defaults to the truncated assignee "
          "pubkeys"))
      .subcommand(assignment_command(
          "unassign",
          "Remove one or more assignees from an issue. Issue authors and repo owners may remove anyone; other "
          "users may remove only themselves",
          "Assignee pubkey to remove \xE2\x80\x94 can be specified multiple times",
          "Human-readable assignee name(s) for the note body. Defaults to the truncated assignee pubkeys"));
}

// The create and assignment branches check their required values with need and stop at the first
// that fails. Assign and unassign come last because they share one argument set; the name test
// ahead of them keeps an unknown subcommand from being read as an assignment.
MatchResult<IssuesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "create") {
    auto title = need(m, "title");
    if (!title) return std::unexpected(title.error());
    auto content = need(m, "content");
    if (!content) return std::unexpected(content.error());
    // Filled by position: owner, id and channel are three adjacent optionals of one type, so a
    // swap would compile and send the issue elsewhere.
    return Create{text(m, "repo_owner"), text(m, "repo_id"), text(m, "channel"), std::move(*title),
                  std::move(*content),   all(m, "label"),    all(m, "to")};
  }
  if (name == "get") return git_reads::get_from_matches(m);
  if (name == "status") {
    auto target = git_status::target_from_matches(m, "issue");
    if (!target) return std::unexpected(target.error());
    return Status{std::move(*target), text(m, "content")};
  }
  if (name == "list") return git_reads::list_from_matches(m, true);
  if (name != "assign" && name != "unassign") return unrecognized_subcommand(name);
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  auto issue = need(m, "issue");
  if (!issue) return std::unexpected(issue.error());
  Assign assign{std::move(*issue), std::move(*owner), std::move(*id), all(m, "assignee"), text(m, "label")};
  if (name == "assign") return assign;
  // Unassign adds no fields; its separate type is what lets dispatch tell removal from assignment.
  return Unassign{std::move(assign)};
}

// The command is taken by value so it lives in the coroutine frame and the get_if pointers stay
// valid across the awaits; the client is a reference and has to outlive the task. List is taken by
// std::get at the end, so a new alternative without a branch would throw std::bad_variant_access
// there.
CommandTask dispatch(IssuesCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<Create>(&cmd)) co_return co_await cmd_create_issue(client, std::move(*create));
  if (auto* status = std::get_if<Status>(&cmd)) co_return co_await cmd_issue_status(client, std::move(*status));
  // get_if compares the exact alternative, so an Unassign does not match here even though it
  // derives from Assign.
  if (auto* assign = std::get_if<Assign>(&cmd))
    co_return co_await publish_issue_assignment_operation(client, std::move(*assign), IssueAssignmentOperation::Assign);
  if (auto* unassign = std::get_if<Unassign>(&cmd)) {
    co_return co_await publish_issue_assignment_operation(client, std::move(static_cast<Assign&>(*unassign)),
                                                          IssueAssignmentOperation::Unassign);
  }
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await git_reads::print_event(client, 1621, std::move(*get));
  co_return co_await git_reads::print_events(client, 1621, std::move(std::get<List>(cmd)));
}

// The pair from the flags is returned trimmed but unchecked, so cmd_create_issue still has to
// validate the owner and the id. An explicit pair returns before the channel is looked at.
Task<Result<RepoTarget>> resolve_issue_repo_target(const VornClient& client, const Create& args) {
  const auto owner = trimmed_value(args.repo_owner);
  const auto id = trimmed_value(args.repo_id);
  if (owner && id) co_return RepoTarget{*owner, *id};
  // Half a pair is refused even when a channel is given, so a typed owner is not silently dropped
  // in favour of the channel's repository.
  if (owner || id) co_return std::unexpected(CliError::user("provide both --repo-owner and --repo-id, or --channel"));
  std::optional<std::string> channel = trimmed_value(args.channel);
  if (!channel) channel = env_text("VORN_GIT_ORIGIN_CHANNEL_ID");
  if (!channel)
    co_return std::unexpected(
        CliError::user("provide --repo-owner and --repo-id, or --channel (or set VORN_GIT_ORIGIN_CHANNEL_ID)"));
  auto repo = co_await projects::resolve_or_ensure_repo_for_channel(client, std::move(*channel));
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  co_return RepoTarget{std::move(repo->owner), std::move(repo->repo_id)};
}

CommandTask cmd_create_issue(const VornClient& client, Create args) {
  auto target = co_await resolve_issue_repo_target(client, args);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The lower-case form goes into both the repository coordinate and the link, so the two agree
  // however the key was typed.
  auto owner = collab::lower_hex64(target->owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(target->repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // Read after the target is settled, so a wrong repository is reported without consuming stdin.
  auto body = validate::read_or_stdin(args.content);
  if (!body) co_return std::unexpected(std::move(body.error()));

  const builders::GitRepoCoord repo{*owner, target->repo_id};
  auto built = builders::build_git_issue(repo, args.title, *body, builders::GitIssueMeta{args.label, args.to});
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  // The builder took them as public keys.
  for (const std::string& key : args.to) platform::held::accept_public_id(key);
  // Has to precede sign_event: a Nostr event's id and signature are computed over its tags, so a
  // tag added later would invalidate both.
  auto tagged = with_git_provenance(std::move(*built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  auto signed_event = client.sign_event(*tagged);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // Made before submit_event, which is handed the signed event by move; the id is final once
  // signed.
  const std::string link = links::issue_link(signed_event->id, *owner, target->repo_id);
  auto answer = co_await client.submit_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_created(*answer, "link", link);
}

// The content goes in as a callable, so draft_status decides when it is read, stdin included. The
// lambda's reference to args holds because draft_status returns before the first await.
CommandTask cmd_issue_status(const VornClient& client, Status args) {
  auto draft = git_status::draft_status(args.target, [&] { return git_status::read_content(args.content); });
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  co_return co_await git_status::publish_status(client, std::move(*draft));
}

}  // namespace vorn::cli::commands::issues
