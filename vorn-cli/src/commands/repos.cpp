/*
 * Carries out the repos group: announcing git repositories, looking them up, binding them to a
 * channel and routing the protection commands. Matches become typed records, and `dispatch` hands
 * each record to its coroutine. Lookups build one filter and print the answer. Writes read the
 * current head first, derive the successor from it and submit that; a time taken before the read
 * goes along to the later steps. Creation further confirms that its own event stands before
 * printing a link.
 */
#include "vorn-cli/src/commands/repos.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/project_records.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::repos {

namespace {

namespace args = platform::args;
using namespace arg_helpers;
using platform::json::Json;

args::Arg id_arg(std::string help = "Repository identifier (d-tag)") { return required("id", "ID", std::move(help)); }

// The user types --ref, but the value is stored under "ref_pattern", which is the key
// `protect_from_matches` has to read.
args::Arg ref_arg(std::string help) {
  args::Arg arg = required("ref_pattern", "REF_PATTERN", std::move(help));
  arg.long_name("ref");
  return arg;
}

// For the repeated options the first string is the key that `from_matches` reads and the second
// the name typed: --clone fills "clone_urls" and --nostr-relay fills "relays".
args::Command create_command() {
  return args::Command("create")
      .about("Announce a git repository (NIP-34)")
      .arg(id_arg("Repository identifier: [a-zA-Z0-9._-]{1,64}"))
      .arg(option("name", "NAME", "Human-readable display name"))
      .arg(option("description", "DESCRIPTION", "Repository description"))
      .arg(repeated("clone_urls", "clone", "CLONE_URLS", "Clone URL(s) \xE2\x80\x94 can be specified multiple times"))
      .arg(option("web", "WEB", "Web browsing URL"))
      .arg(repeated("relays", "nostr-relay", "RELAYS",
                    "Preferred Nostr relay(s) for repo discovery \xE2\x80\x94 can be specified multiple times"))
      .arg(option("channel", "CHANNEL",
                  "Channel UUID to bind the repo to. The `vorn-channel` tag is the git ACL: without it the relay "
                  "404s every clone/fetch/push until the author runs `vorn repos bind` (issue #3527)"));
}

args::Command get_command() {
  return args::Command("get")
      .about("Get a repository announcement")
      .arg(id_arg())
      .arg(option("owner", "OWNER", "Owner pubkey (64-char hex). Omit to match any owner"));
}

args::Command list_command() {
  return args::Command("list")
      .about("List repository announcements")
      .arg(option("owner", "OWNER", "Owner pubkey (64-char hex). Omit for your repos"))
      .arg(option("limit", "LIMIT", "Maximum number of results").value_u32());
}

args::Command bind_command() {
  return args::Command("bind")
      .about("Bind (or rebind) one of your repositories to a channel")
      .long_about(
          "Bind (or rebind) one of your repositories to a channel.\n\n"
          "The `vorn-channel` tag on the announcement is the git ACL: the relay authorizes clone/fetch/push by "
          "membership in the bound channel. A repo announced without it (e.g. by a vanilla NIP-34 client) "
          "returns 404 for everyone until its author binds it here.")
      .arg(id_arg())
      .arg(required("channel", "CHANNEL", "Channel UUID to bind. Replaces any existing binding"));
}

}  // namespace

args::Command protect_command() {
  return args::Command("protect")
      .about("Manage branch and tag protection rules on one of your repositories")
      .subcommand_required()
      .arg_required_else_help()
      .subcommand(args::Command("list").about("List the repository's protection rules").arg(id_arg()))
      .subcommand(
          args::Command("set")
              .about("Create or replace the rule for an exact ref pattern")
              .arg(id_arg())
              .arg(ref_arg("Full ref pattern, such as refs/heads/main or refs/heads/*"))
              .arg(option("push", "PUSH", "Minimum role allowed to push").possible_values(repo_push_role_values()))
              .arg(flag("no_force_push", "Reject non-fast-forward updates"))
              .arg(flag("no_delete", "Reject deletion of matching refs"))
              .arg(flag("require_patch", "Require the NIP-34 patch workflow instead of direct pushes")))
      .subcommand(args::Command("remove")
                      .about("Remove every protection rule for an exact ref pattern")
                      .arg(id_arg())
                      .arg(ref_arg("Full ref pattern to remove")));
}

args::Command command() {
  return args::Command("repos")
      .subcommand(create_command())
      .subcommand(get_command())
      .subcommand(list_command())
      .subcommand(bind_command())
      .subcommand(protect_command());
}

// Reads the id first, as each of the three subcommands needs it, then returns early for `list`,
// which has no pattern.
MatchResult<ReposProtectCmd> protect_from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  auto id = need(m, "id");
  if (!id) return std::unexpected(id.error());
  if (name == "list") return ProtectList{std::move(*id)};
  auto pattern = need(m, "ref_pattern");
  // The name is tested before the pattern's error is returned, so an unknown subcommand is
  // reported as such and not as a missing --ref.
  if (name != "set" && name != "remove") return unrecognized_subcommand(name);
  if (!pattern) return std::unexpected(pattern.error());
  if (name == "remove") return ProtectRemove{std::move(*id), std::move(*pattern)};
  // Stays empty when --push is left out, so a rule without a push role differs from one that names
  // a role.
  std::optional<RepoPushRole> push;
  if (const auto word = m.get("push")) push = parse_repo_push_role(*word);
  return ProtectSet{std::move(*id),          std::move(*pattern), push,
                    m.flag("no_force_push"), m.flag("no_delete"), m.flag("require_patch")};
}

MatchResult<ReposCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "protect") {
    auto protect = protect_from_matches(m);
    if (!protect) return std::unexpected(protect.error());
    return Protect{std::move(*protect)};
  }
  // Handled before the id is read, since `list` has none.
  if (name == "list") return List{text(m, "owner"), number<std::uint32_t>(m, "limit")};
  // A missing id is not reported yet: each branch returns the error itself, so that an unknown
  // subcommand falls through to its own message at the end.
  auto id = need(m, "id");
  if (name == "create") {
    if (!id) return std::unexpected(id.error());
    return Create{std::move(*id), text(m, "name"),  text(m, "description"), all(m, "clone_urls"),
                  text(m, "web"), all(m, "relays"), text(m, "channel")};
  }
  if (name == "get") {
    if (!id) return std::unexpected(id.error());
    return Get{std::move(*id), text(m, "owner")};
  }
  if (name == "bind") {
    if (!id) return std::unexpected(id.error());
    auto channel = need(m, "channel");
    if (!channel) return std::unexpected(channel.error());
    return Bind{std::move(*id), std::move(*channel)};
  }
  return unrecognized_subcommand(name);
}

// Each record is moved out of `cmd`, which the coroutine's frame keeps alive during the await. The
// last alternative at both levels is taken with `std::get`, which throws on any other, so a new
// command needs a branch before it.
CommandTask dispatch(ReposCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<Create>(&cmd)) co_return co_await cmd_create_repo(client, std::move(*create));
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get_repo(client, std::move(*get));
  if (auto* list = std::get_if<List>(&cmd)) co_return co_await cmd_list_repos(client, std::move(*list));
  if (auto* bind = std::get_if<Bind>(&cmd)) co_return co_await cmd_bind_repo(client, std::move(*bind));
  // A reference into `cmd`, not a copy; the protect record is moved out of it below.
  auto& protect = std::get<Protect>(cmd).cmd;
  if (auto* list = std::get_if<ProtectList>(&protect)) co_return co_await cmd_protect_list(client, std::move(*list));
  if (auto* set = std::get_if<ProtectSet>(&protect)) co_return co_await cmd_protect_set(client, std::move(*set));
  co_return co_await cmd_protect_remove(client, std::get<ProtectRemove>(std::move(protect)));
}

// Runs as build, read head, merge, submit, confirm, print. Arguments that the builder refuses fail
// before any request is made, and the link is printed only after the announcement has been
// confirmed.
CommandTask cmd_create_repo(const VornClient& client, Create args) {
  auto built = build_create_announcement(args.id, args.name, args.description, args.clone_urls, args.web, args.relays,
                                         args.channel);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Taken before the head is read, so the interval given to `confirm_stands` covers the read as
  // well as the write.
  const auto read_started = SteadyClock::now();
  auto head = co_await fetch_own_repo_announcement(client, args.id);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // An empty head means a first announcement, which goes out as built. Otherwise the new one is
  // merged with the head; whether --channel was given is passed along, as the built event alone
  // does not say that the user chose it.
  if (*head)
    *built = carry_over_from_head(std::move(*built), **head, args.channel.has_value(), platform::time::now_unix());

  // A first announcement too: two of one identifier made at once are one
  // record, and only one of them stands.
  // A later version holds our change when it keeps the announcement's
  // fields as this write set them.
  auto holds = [built = *built](const Event& later) {
    // Made from the lambda's own copy of the announcement, so the check stays valid after it has
    // been moved into `check` and outlasts later use of `built`.
    Event ours;
    ours.content = built.content;
    ours.tags = built.tags;
    return holds_announcement(ours, later);
  };
  // Used twice: passed by name to the submit step and moved only into `confirm_stands`, its last
  // use. Moving it earlier would leave the confirmation without its predicate and message.
  HeadCheck check{.kind = kRepoAnnouncementKind,
                  .d_tag = args.id,
                  .write = WriteKind::Replace,
                  .holds = std::move(holds),
                  .conflict = std::string(kConflictMessage)};
  auto submitted = co_await sign_and_submit_successor(client, *built, check);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // A refusal by the relay is returned with its own error, before the answer is examined for a
  // duplicate.
  if (auto refusal = write_refusal(submitted->answer)) co_return std::unexpected(std::move(*refusal));
  // A duplicate answer is treated as a conflict rather than as success, so no link is printed for
  // it.
  if (client::is_duplicate_answer(submitted->answer))
    co_return std::unexpected(CliError::conflict(std::string(kConflictMessage)));
  // Kept under its own name because the confirmation needs the signed event and the link needs its
  // pubkey.
  const Event ours = submitted->event;
  if (auto stands = co_await confirm_stands(client, ours, read_started, std::move(check)); !stands)
    co_return std::unexpected(std::move(stands.error()));
  if (auto printed = collab::print_created(submitted->answer, "link", links::repo_link(ours.pubkey, args.id)); !printed)
    co_return std::unexpected(std::move(printed.error()));
  if (args.channel) {
    // The announcement stands; joining the channel's project is a courtesy.
    auto channel = collab::canonical_uuid(*args.channel);
    // The outcome is dropped on purpose: the link is already printed, and a failure here must not
    // make a successful creation look failed. A channel that does not convert to a UUID skips the
    // step.
    if (channel) (void)co_await projects::try_add_own_repo_to_channel_project(client, std::move(*channel), args.id);
  }
  co_return CommandResult{};
}

CommandTask cmd_get_repo(const VornClient& client, Get args) {
  if (auto valid = validate::validate_repo_id(args.id); !valid) co_return std::unexpected(std::move(valid.error()));
  // An identifier is unique only within one author's events, so without an owner the answer may
  // hold announcements by several authors.
  Json filter{{"#d", Json::array({args.id})}, {"kinds", Json::array({kRepoAnnouncementKind})}};
  if (args.owner) {
    // Lower-cased because relays compare authors as lower-case hex; an unusable key is an error
    // and does not widen the search to any owner.
    auto owner = collab::lower_hex64(*args.owner);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    filter["authors"] = Json::array({std::move(*owner)});
  }
  co_return co_await collab::query_and_print(client, std::move(filter));
}

CommandTask cmd_list_repos(const VornClient& client, List args) {
  // The caller's own key is the default. A given owner that fails its check returns an error
  // instead of falling back to it.
  std::string owner = client.public_key_hex();
  if (args.owner) {
    auto lower = collab::lower_hex64(*args.owner);
    if (!lower) co_return std::unexpected(std::move(lower.error()));
    owner = std::move(*lower);
  }
  Json filter{{"authors", Json::array({owner})}, {"kinds", Json::array({kRepoAnnouncementKind})}};
  // The field is left out entirely when no limit was typed, while a typed 0 is sent as 0.
  if (args.limit) filter["limit"] = *args.limit;
  co_return co_await collab::query_and_print(client, std::move(filter));
}

// Binding is an edit of an existing announcement: the current one is read, the channel change
// applied to it, and the result submitted as its successor. A failure to read or build ends the
// command with nothing submitted.
CommandTask cmd_bind_repo(const VornClient& client, Bind args) {
  const auto read_started = SteadyClock::now();
  auto head = co_await current_repo(client, std::move(args.id));
  if (!head) co_return std::unexpected(std::move(head.error()));
  BindChannel change{std::move(args.channel)};
  auto built = build_updated_repo_announcement(*head, change);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // The change travels with the built event, and is moved only now because the build above still
  // needed it.
  co_return co_await submit_repo_update(client, std::move(*built), read_started, std::move(change));
}

}  // namespace vorn::cli::commands::repos
