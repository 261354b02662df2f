// Writes about an existing message: code diffs (optionally in its thread),
// edits, deletions with tombstone fields, and votes on forum posts.

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::cli::commands::messages {

namespace {

namespace builders = sdk::builders;

// The channel of the target event and its id, for edit, delete and vote.
struct Target {
  platform::uuid::Uuid channel;
  builders::EventId id;
};

// The event id is taken by value so that it lives in the coroutine frame across the co_await. The
// client is held by reference and must outlive the task. The callers check the hex form first.
Task<Result<Target>> resolve_target(const VornClient& client, std::string event) {
  auto channel = co_await resolve_channel_id(client, event);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto id = validate::parse_event_id(event);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return Target{*channel, *id};
}

// The description counts only together with a file: file "a.cpp" and description "fix" give "Diff:
// a.cpp — fix", but a description alone gives plain "Diff". The escaped bytes are the UTF-8 dash.
std::string summary_line(const SendDiffParams& params) {
  if (!params.file) return "Diff";
  if (!params.description) return "Diff: " + *params.file;
  return "Diff: " + *params.file + " \xE2\x80\x94 " + *params.description;
}

}  // namespace

// Checks the options first, then reads the diff, looks up the thread, builds the event and
// publishes it. A failure at one step returns at once, so nothing is published unless the steps
// before it succeeded.
CommandTask cmd_send_diff_message(const VornClient& client, SendDiffParams params) {
  // The reply id is needed much later, but checking it here lets a malformed one fail before
  // standard input is read or the client is used.
  if (params.reply_to) {
    if (auto hex = validate::validate_hex64(*params.reply_to); !hex) co_return std::unexpected(std::move(hex.error()));
  }
  // The two has_value results differ exactly when one branch is missing. meta.branch holds a pair,
  // so half of it could not be carried.
  if (params.source_branch.has_value() != params.target_branch.has_value()) {
    co_return std::unexpected(
        CliError::user("--source-branch and --target-branch must both be provided or both omitted"));
  }
  auto channel = validate::parse_uuid(params.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto diff = validate::read_or_stdin(params.diff);
  if (!diff) co_return std::unexpected(std::move(diff.error()));
  // The diff is cut to the builder's limit before the build, and cut.truncated travels into the
  // metadata so that the event records that text was left out.
  auto cut = validate::truncate_diff(*diff, builders::kMaxDiffContentBytes);

  std::optional<std::string> language = params.lang;
  // A language given by the user wins over one inferred from the file name. If neither exists, the
  // field stays empty.
  if (!language && params.file) {
    if (const auto inferred = validate::infer_language(*params.file)) language = std::string(*inferred);
  }

  // Stays empty when there is no reply id, and the diff is then built without a thread.
  std::optional<ThreadRef> thread;
  if (params.reply_to) {
    auto resolved = co_await resolve_thread_ref_in_channel(client, *params.reply_to, *channel);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    thread = *resolved;
  }

  builders::DiffMeta meta;
  meta.repo_url = params.repo;
  meta.commit_sha = params.commit;
  meta.file_path = params.file;
  meta.parent_commit = params.parent_commit;
  // After the check above, either both branches are set or neither is, so skipping this loses no
  // lone value.
  if (params.source_branch && params.target_branch) meta.branch = {{*params.source_branch, *params.target_branch}};
  meta.lang = language;
  meta.description = params.description;
  meta.alt = summary_line(params);
  meta.pr_number = params.pr;
  meta.truncated = cut.truncated;
  auto built = builders::build_diff_message(*channel, cut.text, meta, thread);
  if (!built) co_return std::unexpected(build_failed("build_diff_message", built.error()));
  // The builder took them as commit ids, which are public.
  platform::held::accept_public_id(meta.commit_sha);
  // The parent is optional, so it is dereferenced only when present. This runs after the build has
  // succeeded, so ids the builder refused are not registered.
  if (meta.parent_commit) platform::held::accept_public_id(*meta.parent_commit);
  co_return co_await publish_and_print(client, std::move(*built));
}

CommandTask cmd_edit_message(const VornClient& client, std::string event, std::string content) {
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  // Both the id and the size are checked before the target is looked up, so bad input fails
  // without waiting on the client.
  if (auto size = validate::validate_content_size(content); !size) co_return std::unexpected(std::move(size.error()));
  auto target = co_await resolve_target(client, event);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto built = builders::build_edit(target->channel, target->id, content);
  if (!built) co_return std::unexpected(build_failed("build_edit", built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

// The tombstone fields are passed to the builder without checks of their own here; a refusal by
// the builder comes back through build_failed and nothing is published.
CommandTask cmd_delete_message(const VornClient& client, std::string event, Delete options) {
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  auto target = co_await resolve_target(client, event);
  if (!target) co_return std::unexpected(std::move(target.error()));
  builders::DeleteMessageOptions tombstone;
  tombstone.action_id = options.action_id;
  tombstone.reason_code = std::move(options.reason_code);
  tombstone.public_reason = std::move(options.public_reason);
  auto built = builders::build_delete_message_with_options(target->channel, target->id, tombstone);
  if (!built) co_return std::unexpected(build_failed("build_delete_message", built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

CommandTask cmd_vote_on_post(const VornClient& client, std::string event, std::string direction) {
  if (auto hex = validate::validate_hex64(event); !hex) co_return std::unexpected(std::move(hex.error()));
  // The match is exact, so "Up" is refused. The choice of vote further down relies on this check:
  // there, whatever is not "down" counts as an up vote.
  if (direction != "up" && direction != "down") {
    co_return std::unexpected(CliError::user("--direction must be 'up' or 'down' (got: " + direction + ")"));
  }
  auto target = co_await resolve_target(client, event);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto built = builders::build_vote(target->channel, target->id,
                                    direction == "down" ? builders::VoteDirection::Down : builders::VoteDirection::Up);
  if (!built) co_return std::unexpected(build_failed("build_vote", built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

}  // namespace vorn::cli::commands::messages
