/*
 * Builds the `patches` command tree, reads the parsed arguments into one record per subcommand,
 * and runs that record. Sending and setting a status share one course: check the input, fill a
 * meta record, build the event, publish it. Getting and listing go straight to the shared git
 * readers with the patch kind. Checks return their error before anything is published, so a
 * refused argument leaves nothing on the relay.
 */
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

// Passed to the get and list readers. It has to agree with the kind named in the help of `send`.
constexpr std::uint32_t kPatchKind = 1617;

// The first name of an argument is the id under which from_matches reads it, so the two change
// together. Ids use underscores while the options on the command line use dashes, as in patch_file
// and --patch-file.
args::Command send_command() {
  return args::Command("send")
      .about("Send a git patch (NIP-34 kind:1617)")
      .arg(git_reads::repo_owner_arg())
      .arg(git_reads::repo_id_arg())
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
  auto cmd = git_status::status_command(
      "Set status on a patch (open/merged/closed/draft \xE2\x80\x94 NIP-34 kind:1630-1633)",
      required("root", "ROOT", "Root patch event id (first patch of the series/revision)"), "merged");
  // arg() adds to `cmd` in place, so its result can be dropped before `cmd` is moved on below.
  cmd.arg(option("content", "CONTENT", "Markdown context for the status change ('-' to read from stdin)"));
  return git_status::with_repo_options(std::move(cmd))
      .arg(option("revision", "REVISION", std::string("Root id of the revision that was accepted") + merged_only))
      .arg(git_status::to_arg("root/revision author"))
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
      .subcommand(git_reads::get_command("Get a patch by event id", "Patch event id (64-char hex)"))
      .subcommand(git_reads::list_command("List patches for a repo", "Filter by patch author pubkey", false))
      .subcommand(status_command());
}

MatchResult<PatchesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") return git_reads::get_from_matches(m);
  if (name == "status") {
    // "root" is the id of the argument that names the event the status is set on; it is declared
    // in status_command.
    auto target = git_status::target_from_matches(m, "root");
    if (!target) return std::unexpected(target.error());
    // The values fill Status by position. Several neighbours have the same type, so a swapped pair
    // would still compile and put a value in the wrong field.
    return Status{std::move(*target), text(m, "content"),      text(m, "revision"),
                  all(m, "q"),        text(m, "merge_commit"), all(m, "applied_as_commit")};
  }
  // The flag must equal the one given to list_command in command(), so that parsing and reading
  // agree on which options exist. It is false here since patches have no label filter.
  if (name == "list") return git_reads::list_from_matches(m, false);
  if (name != "send") return unrecognized_subcommand(name);
  // The required values are taken one by one, so when several are missing the error is about the
  // first in this order.
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  auto file = need(m, "patch_file");
  if (!file) return std::unexpected(file.error());
  // Filled by position as well: the order here is the order of the fields in Send.
  return Send{std::move(*owner),
              std::move(*id),
              std::move(*file),
              text(m, "euc"),
              all(m, "to"),
              text(m, "reply_to"),
              m.flag("root"),
              m.flag("root_revision"),
              text(m, "commit"),
              text(m, "parent_commit"),
              text(m, "commit_pgp_sig"),
              text(m, "committer")};
}

// The record is taken by value, so it lives in the coroutine's frame and can be moved into the
// handler. The client is only referred to and must outlive the returned task.
CommandTask dispatch(PatchesCmd cmd, VornClient& client) {
  if (auto* send = std::get_if<Send>(&cmd)) co_return co_await cmd_send_patch(client, std::move(*send));
  if (auto* list = std::get_if<List>(&cmd))
    co_return co_await git_reads::print_events(client, kPatchKind, std::move(*list));
  if (auto* status = std::get_if<Status>(&cmd)) co_return co_await cmd_patch_status(client, std::move(*status));
  // Get is what remains. A new alternative of PatchesCmd needs its own branch above, or std::get
  // throws.
  co_return co_await git_reads::print_event(client, kPatchKind, std::move(std::get<Get>(cmd)));
}

// Splits at each bar and keeps empty pieces, so n bars give n + 1 pieces and just three bars are
// accepted. Nothing is trimmed or checked as a number here: " 1700000000" keeps its blank. An
// empty text is one empty piece and is refused.
Result<builders::GitCommitter> parse_committer(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    // Without a further bar the piece is the rest of the text. For "a||b" the second round starts
    // at 2 and finds a bar at 2, which gives an empty piece.
    pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() != 4)
    return std::unexpected(CliError::user("--committer must be 'name|email|timestamp|tz-offset-minutes'"));
  return builders::GitCommitter{std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2]), std::move(pieces[3])};
}

CommandTask cmd_send_patch(const VornClient& client, Send args) {
  // Owner and id are checked before the patch is read, so a mistyped argument fails at once and
  // does not first wait for stdin.
  auto owner = collab::lower_hex64(args.repo_owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(args.repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto patch = validate::read_file_or_stdin(args.patch_file);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  builders::GitPatchMeta meta;
  if (args.committer) {
    auto committer = parse_committer(*args.committer);
    if (!committer) co_return std::unexpected(std::move(committer.error()));
    // Stays unset when --committer was not given; a malformed value ends the command instead of
    // being dropped.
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
  // The meta has to be complete by now, since the event is made from it. Later changes to `meta`
  // do not belong to this event.
  auto built = builders::build_git_patch(builders::GitRepoCoord{*owner, args.repo_id}, *patch, meta);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  git_status::release_ids(meta);
  co_return co_await git_status::publish_git_event(client, std::move(*built));
}

CommandTask cmd_patch_status(const VornClient& client, Status args) {
  // The content goes in as a function, not as text, which leaves it to draft_status whether and
  // when to read it. The lambda refers to `args`, so args.content must not be moved away before
  // this call.
  auto draft = git_status::draft_status(args.target, [&] { return git_status::read_content(args.content); });
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // A reference into the draft: what is set through it below is part of what gets published. It
  // must not be used once the draft has been moved from.
  git_status::GitStatusMeta& meta = draft->meta;
  // The references keep the order of the command line, and a repeated one is added again.
  for (const std::string& q : args.q) meta.applied_patches.push_back(builders::GitAppliedPatchRef::parse(q));
  meta.accepted_revision_root = std::move(args.revision);
  meta.merge_commit = std::move(args.merge_commit);
  meta.applied_as_commits = std::move(args.applied_as_commit);
  co_return co_await git_status::publish_status(client, std::move(*draft));
}

}  // namespace vorn::cli::commands::patches
