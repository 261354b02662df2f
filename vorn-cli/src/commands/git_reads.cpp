/*
 * Declares the arguments of the `get` and `list` subcommands, turns their parsed matches into Get
 * and List, and prints the events those name. Pass the same `labels` value to list_command and
 * list_from_matches, since it decides both whether --label is declared and whether it is looked
 * up. The printing coroutines leave the query and the output to collab.
 */
#include "vorn-cli/src/commands/git_reads.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/collab.hpp"

namespace vorn::cli::commands::git_reads {

namespace args = platform::args;
using namespace arg_helpers;

args::Arg repo_owner_arg() { return required("repo_owner", "REPO_OWNER", "Repo owner pubkey (64-char hex)"); }
args::Arg repo_id_arg() { return required("repo_id", "REPO_ID", "Repo identifier (d-tag)"); }

args::Command get_command(std::string about, std::string event_help) {
  return args::Command("get").about(std::move(about)).arg(required("event", "EVENT", std::move(event_help)));
}

args::Command list_command(std::string about, std::string author_help, bool labels) {
  auto cmd = args::Command("list")
                 .about(std::move(about))
                 .arg(repo_owner_arg())
                 .arg(repo_id_arg())
                 .arg(option("author", "AUTHOR", std::move(author_help)));
  if (labels) cmd.arg(option("label", "LABEL", "Filter by label"));
  return cmd.arg(option("limit", "LIMIT", "Maximum number of results").value_u32());
}

MatchResult<Get> get_from_matches(const args::Matches& m) {
  auto event = need(m, "event");
  if (!event) return std::unexpected(event.error());
  return Get{std::move(*event)};
}

MatchResult<List> list_from_matches(const args::Matches& m, bool labels) {
  auto owner = need(m, "repo_owner");
  if (!owner) return std::unexpected(owner.error());
  auto id = need(m, "repo_id");
  if (!id) return std::unexpected(id.error());
  // With `labels` false the label stays unset without a lookup, because that command was built
  // without the argument.
  return List{std::move(*owner), std::move(*id), text(m, "author"), labels ? text(m, "label") : std::nullopt,
              number<std::uint32_t>(m, "limit")};
}

// `args` is taken by value, so its strings live in the coroutine's frame across the query;
// `client` is a reference the caller must keep alive until the task ends.
CommandTask print_event(const VornClient& client, std::uint32_t kind, Get args) {
  co_return co_await collab::print_by_id(client, kind, args.event);
}

CommandTask print_events(const VornClient& client, std::uint32_t kind, List args) {
  auto filter = collab::repo_events_filter(kind, args.repo_owner, args.repo_id, args.author, args.label, args.limit);
  // Arguments that give no filter end the task before the query.
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  co_return co_await collab::query_and_print(client, std::move(*filter));
}

}  // namespace vorn::cli::commands::git_reads
