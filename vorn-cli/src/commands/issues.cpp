#include "vorn-cli/src/commands/issues.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/commands/project_channel.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/git_issues.hpp"

namespace vorn::cli::commands::issues {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;
using platform::json::Json;

constexpr std::string_view kHomeHelp = "Optional when `--channel` (or `VORN_GIT_ORIGIN_CHANNEL_ID`) names a project home";

args::Arg owner_arg(std::string help = "Repo owner pubkey (64-char hex)") {
  return required("repo_owner", "REPO_OWNER", std::move(help));
}
args::Arg id_arg(std::string help = "Repo identifier (d-tag)") {
  return required("repo_id", "REPO_ID", std::move(help));
}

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

args::Command assignment_command(std::string name, std::string about, std::string assignee_help,
                                 std::string label_help) {
  return args::Command(std::move(name))
      .about(std::move(about))
      .arg(required("issue", "ISSUE", "Issue event id (64-char hex)"))
      .arg(owner_arg())
      .arg(id_arg())
      .arg(repeated("assignee", "assignee", "ASSIGNEE", std::move(assignee_help)).required())
      .arg(option("label", "LABEL", std::move(label_help)));
}

args::Command status_command() {
  return args::Command("status")
      .about("Set status on an issue (open/resolved/closed/draft \xE2\x80\x94 NIP-34 kind:1630-1633)")
      .arg(required("issue", "ISSUE", "Issue event id"))
      .arg(required("status", "STATUS", "New status")
               .possible_values({args::PossibleValue("open"), args::PossibleValue("resolved"),
                                 args::PossibleValue("closed"), args::PossibleValue("draft")}))
      .arg(option("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"))
      .arg(option("repo_owner", "REPO_OWNER", "Repo owner pubkey \xE2\x80\x94 requires --repo-id").requires_arg("repo_id"))
      .arg(option("repo_id", "REPO_ID", "Repo identifier (d-tag) \xE2\x80\x94 requires --repo-owner")
               .requires_arg("repo_owner"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"))
      .arg(repeated("to", "to", "TO",
                    "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
                    "automatically when --repo-owner is given) \xE2\x80\x94 e.g. the issue author. Can be specified "
                    "multiple times"));
}

std::optional<std::string> trimmed_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

args::Command command() {
  return args::Command("issues")
      .subcommand(create_command())
      .subcommand(args::Command("get")
                      .about("Get an issue by event id")
                      .arg(required("event", "EVENT", "Issue event id (64-char hex)")))
      .subcommand(args::Command("list")
                      .about("List issues for a repo")
                      .arg(owner_arg())
                      .arg(id_arg())
                      .arg(option("author", "AUTHOR", "Filter by issue author pubkey"))
                      .arg(option("label", "LABEL", "Filter by label"))
                      .arg(option("limit", "LIMIT", "Maximum number of results").value_u32()))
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

MatchResult<IssuesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "create") {
    auto title = need(m, "title");
    if (!title) return std::unexpected(title.error());
    auto content = need(m, "content");
    if (!content) return std::unexpected(content.error());
    return Create{text(m, "repo_owner"), text(m, "repo_id"), text(m, "channel"), std::move(*title),
                  std::move(*content),   all(m, "label"),    all(m, "to")};
  }
  if (name == "get") {
    auto event = need(m, "event");
    if (!event) return std::unexpected(event.error());
    return Get{std::move(*event)};
  }
  if (name == "status") {
    auto issue = need(m, "issue");
    if (!issue) return std::unexpected(issue.error());
    auto status = need(m, "status");
    if (!status) return std::unexpected(status.error());
    return Status{std::move(*issue), std::move(*status), text(m, "content"), text(m, "repo_owner"),
                  text(m, "repo_id"), text(m, "euc"),     all(m, "to")};
  }
  if (name != "list" && name != "assign" && name != "unassign") return unrecognized_subcommand(name);
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  if (name == "list") {
    return List{std::move(*owner), std::move(*id), text(m, "author"), text(m, "label"),
                number<std::uint32_t>(m, "limit")};
  }
  auto issue = need(m, "issue");
  if (!issue) return std::unexpected(issue.error());
  Assign assign{std::move(*issue), std::move(*owner), std::move(*id), all(m, "assignee"), text(m, "label")};
  if (name == "assign") return assign;
  return Unassign{std::move(assign)};
}

CommandTask dispatch(IssuesCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<Create>(&cmd)) co_return co_await cmd_create_issue(client, std::move(*create));
  if (auto* status = std::get_if<Status>(&cmd)) co_return co_await cmd_issue_status(client, std::move(*status));
  if (auto* assign = std::get_if<Assign>(&cmd))
    co_return co_await publish_issue_assignment_operation(client, std::move(*assign), IssueAssignmentOperation::Assign);
  if (auto* unassign = std::get_if<Unassign>(&cmd)) {
    co_return co_await publish_issue_assignment_operation(client, std::move(static_cast<Assign&>(*unassign)),
                                                          IssueAssignmentOperation::Unassign);
  }
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await collab::print_by_id(client, 1621, get->event);
  const auto& list = std::get<List>(cmd);
  auto filter = collab::repo_events_filter(1621, list.repo_owner, list.repo_id, list.author, list.label, list.limit);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  co_return co_await collab::query_and_print(client, std::move(*filter));
}

Task<Result<RepoTarget>> resolve_issue_repo_target(const VornClient& client, const Create& args) {
  const auto owner = trimmed_value(args.repo_owner);
  const auto id = trimmed_value(args.repo_id);
  if (owner && id) co_return RepoTarget{*owner, *id};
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
  auto owner = collab::lower_hex64(target->owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(target->repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto body = validate::read_or_stdin(args.content);
  if (!body) co_return std::unexpected(std::move(body.error()));

  const builders::GitRepoCoord repo{*owner, target->repo_id};
  auto built = builders::build_git_issue(repo, args.title, *body, builders::GitIssueMeta{args.label, args.to});
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  auto tagged = with_git_provenance(std::move(*built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  auto signed_event = client.sign_event(*tagged);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  const std::string link = links::issue_link(signed_event->id, *owner, target->repo_id);
  auto answer = co_await client.submit_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_created(*answer, "link", link);
}

CommandTask cmd_issue_status(const VornClient& client, Status args) {
  auto root = collab::lower_hex64(args.issue);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto status = git_status::parse_status(args.status);
  if (!status) co_return std::unexpected(std::move(status.error()));
  std::string content;
  if (args.content) {
    auto read = validate::read_or_stdin(*args.content);
    if (!read) co_return std::unexpected(std::move(read.error()));
    content = std::move(*read);
  }
  auto settled = git_status::repo_and_recipients(args.repo_owner, args.repo_id, args.to);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  git_status::GitStatusMeta meta;
  meta.root_event = std::move(*root);
  meta.recipients = std::move(settled->recipients);
  meta.repo = std::move(settled->repo);
  meta.euc = std::move(args.euc);
  co_return co_await git_status::publish_status(client, *status, std::move(content), std::move(meta));
}

}  // namespace vorn::cli::commands::issues
