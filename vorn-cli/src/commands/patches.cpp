#include "vorn-cli/src/commands/patches.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::patches {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;
using platform::json::Json;

constexpr std::uint32_t kPatchKind = 1617;

args::Arg owner_arg() { return required("repo_owner", "REPO_OWNER", "Repo owner pubkey (64-char hex)"); }
args::Arg id_arg() { return required("repo_id", "REPO_ID", "Repo identifier (d-tag)"); }

args::Command send_command() {
  return args::Command("send")
      .about("Send a git patch (NIP-34 kind:1617)")
      .arg(owner_arg())
      .arg(id_arg())
      .arg(required("patch_file", "PATCH_FILE", "Path to a `git format-patch` file, or '-' to read from stdin"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"))
      .arg(repeated("to", "to", "TO", "Additional recipient pubkey(s) \xE2\x80\x94 can be specified multiple times"))
      .arg(option("reply_to", "REPLY_TO", "Previous patch event id (series) or original root (revision)"))
      .arg(flag("root", "Mark as the first patch of a new series"))
      .arg(flag("root_revision", "Mark as the first patch of a new revision of an existing series"))
      .arg(option("commit", "COMMIT", "Commit ID this patch produces when applied"))
      .arg(option("parent_commit", "PARENT_COMMIT", "Parent commit ID"))
      .arg(option("commit_pgp_sig", "COMMIT_PGP_SIG", "PGP signature of the commit"))
      .arg(option("committer", "COMMITTER", "Committer identity: 'name|email|timestamp|tz-offset-minutes'"))
      .after_help(
          "Examples:\n"
          "  git format-patch -1 HEAD --stdout | vorn patches send --repo-owner <hex> --repo-id myrepo "
          "--patch-file - --root\n"
          "  vorn patches send --repo-owner <hex> --repo-id myrepo --patch-file 0001-fix.patch --reply-to "
          "<prev-patch-id>");
}

args::Command status_command() {
  const char* merged_only = " (status=merged only)";
  return args::Command("status")
      .about("Set status on a patch (open/merged/closed/draft \xE2\x80\x94 NIP-34 kind:1630-1633)")
      .arg(required("root", "ROOT", "Root patch event id (first patch of the series/revision)"))
      .arg(required("status", "STATUS", "New status")
               .possible_values({args::PossibleValue("open"), args::PossibleValue("merged"),
                                 args::PossibleValue("closed"), args::PossibleValue("draft")}))
      .arg(option("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"))
      .arg(option("repo_owner", "REPO_OWNER", "Repo owner pubkey \xE2\x80\x94 requires --repo-id").requires_arg("repo_id"))
      .arg(option("repo_id", "REPO_ID", "Repo identifier (d-tag) \xE2\x80\x94 requires --repo-owner")
               .requires_arg("repo_owner"))
      .arg(option("euc", "EUC", "Earliest-unique-commit of the repo"))
      .arg(option("revision", "REVISION", std::string("Root id of the revision that was accepted") + merged_only))
      .arg(repeated("to", "to", "TO",
                    "Additional recipient pubkey(s) for the status event (besides the repo owner, which is tagged "
                    "automatically when --repo-owner is given) \xE2\x80\x94 e.g. root/revision author. Can be "
                    "specified multiple times"))
      .arg(repeated("q", "q", "Q",
                    "Applied patch event id \xE2\x80\x94 can be specified multiple times (status=merged only). "
                    "Accepts `<id>`, `<id>:<relay-url>`, or `<id>:<relay-url>:<pubkey>`"))
      .arg(option("merge_commit", "MERGE_COMMIT", std::string("Merge commit id") + merged_only))
      .arg(repeated("applied_as_commit", "applied-as-commit", "APPLIED_AS_COMMIT",
                    "Commit id applied to the target branch \xE2\x80\x94 can be specified multiple times "
                    "(status=merged only)"));
}

}  // namespace

args::Command command() {
  return args::Command("patches")
      .subcommand(send_command())
      .subcommand(args::Command("get")
                      .about("Get a patch by event id")
                      .arg(required("event", "EVENT", "Patch event id (64-char hex)")))
      .subcommand(args::Command("list")
                      .about("List patches for a repo")
                      .arg(owner_arg())
                      .arg(id_arg())
                      .arg(option("author", "AUTHOR", "Filter by patch author pubkey"))
                      .arg(option("limit", "LIMIT", "Maximum number of results").value_u32()))
      .subcommand(status_command());
}

MatchResult<PatchesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") {
    auto event = need(m, "event");
    if (!event) return std::unexpected(event.error());
    return Get{std::move(*event)};
  }
  if (name == "status") {
    auto root = need(m, "root");
    if (!root) return std::unexpected(root.error());
    auto status = need(m, "status");
    if (!status) return std::unexpected(status.error());
    return Status{std::move(*root),       std::move(*status), text(m, "content"),          text(m, "repo_owner"),
                  text(m, "repo_id"),     text(m, "euc"),     text(m, "revision"),         all(m, "to"),
                  all(m, "q"),            text(m, "merge_commit"), all(m, "applied_as_commit")};
  }
  if (name != "send" && name != "list") return unrecognized_subcommand(name);
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  if (name == "list") return List{std::move(*owner), std::move(*id), text(m, "author"), number<std::uint32_t>(m, "limit")};
  auto file = need(m, "patch_file");
  if (!file) return std::unexpected(file.error());
  return Send{std::move(*owner),        std::move(*id),        std::move(*file),        text(m, "euc"),
              all(m, "to"),             text(m, "reply_to"),   m.flag("root"),          m.flag("root_revision"),
              text(m, "commit"),        text(m, "parent_commit"), text(m, "commit_pgp_sig"), text(m, "committer")};
}

CommandTask dispatch(PatchesCmd cmd, VornClient& client) {
  if (auto* send = std::get_if<Send>(&cmd)) co_return co_await cmd_send_patch(client, std::move(*send));
  if (auto* list = std::get_if<List>(&cmd)) co_return co_await cmd_list_patches(client, std::move(*list));
  if (auto* status = std::get_if<Status>(&cmd)) co_return co_await cmd_patch_status(client, std::move(*status));
  co_return co_await collab::print_by_id(client, kPatchKind, std::get<Get>(cmd).event);
}

Result<builders::GitCommitter> parse_committer(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() != 4)
    return std::unexpected(CliError::user("--committer must be 'name|email|timestamp|tz-offset-minutes'"));
  return builders::GitCommitter{std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2]), std::move(pieces[3])};
}

CommandTask cmd_send_patch(const VornClient& client, Send args) {
  auto owner = collab::lower_hex64(args.repo_owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(args.repo_id); !valid) co_return std::unexpected(std::move(valid.error()));
  auto patch = validate::read_file_or_stdin(args.patch_file);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  builders::GitPatchMeta meta;
  if (args.committer) {
    auto committer = parse_committer(*args.committer);
    if (!committer) co_return std::unexpected(std::move(committer.error()));
    meta.committer = std::move(*committer);
  }
  meta.recipients = std::move(args.to);
  meta.euc = std::move(args.euc);
  meta.reply_to = std::move(args.reply_to);
  meta.commit = std::move(args.commit);
  meta.parent_commit = std::move(args.parent_commit);
  meta.commit_pgp_sig = std::move(args.commit_pgp_sig);
  meta.root = args.root;
  meta.root_revision = args.root_revision;
  auto built = builders::build_git_patch(builders::GitRepoCoord{*owner, args.repo_id}, *patch, meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  auto tagged = with_git_provenance(std::move(*built));
  if (!tagged) co_return std::unexpected(std::move(tagged.error()));
  auto answer = co_await collab::sign_and_submit_at(client, std::move(*tagged), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_answer(*answer);
}

CommandTask cmd_list_patches(const VornClient& client, List args) {
  auto filter = collab::repo_events_filter(kPatchKind, args.repo_owner, args.repo_id, args.author, std::nullopt, args.limit);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  co_return co_await collab::query_and_print(client, std::move(*filter));
}

CommandTask cmd_patch_status(const VornClient& client, Status args) {
  auto root = collab::lower_hex64(args.root);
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
  for (const std::string& q : args.q) meta.applied_patches.push_back(builders::GitAppliedPatchRef::parse(q));
  meta.euc = std::move(args.euc);
  meta.accepted_revision_root = std::move(args.revision);
  meta.merge_commit = std::move(args.merge_commit);
  meta.applied_as_commits = std::move(args.applied_as_commit);
  co_return co_await git_status::publish_status(client, *status, std::move(content), std::move(meta));
}

}  // namespace vorn::cli::commands::patches
