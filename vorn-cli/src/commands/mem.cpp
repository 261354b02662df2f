/*
 * Implements the `mem` subcommands, from their argument definitions to the calls on the client.
 * command() declares the arguments, from_matches() turns the parsed ones into one alternative of
 * MemCmd, and dispatch() runs the coroutine for that alternative. The reading commands resolve an
 * agent and owner pair and fetch through the client. Both set and rm read the slug's head first
 * and then hand its created_at to write_version with the time the read began. Failures travel back
 * as CliError values, and arguments are checked before the first request.
 */
#include "vorn-cli/src/commands/mem.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::mem {

namespace {

namespace args = platform::args;
namespace riviru = core::riviru;
using namespace arg_helpers;
using platform::json::Json;

args::Arg slug_arg() { return args::Arg("slug").value_name("SLUG").required(); }
// The help text is optional because only `ls` gives one; elsewhere the option is declared with an
// empty help.
args::Arg owner_arg(std::string help = {}) { return option("owner", "OWNER", std::move(help)); }
args::Arg agent_arg() { return option("agent", "AGENT", "Agent pubkey (hex) to read as this key's owner"); }

// The shared shape of `get` and `hash`. Both take the same slug, owner and agent, which is what
// lets read_value serve them both.
args::Command read_command(std::string name, std::string about) {
  return args::Command(std::move(name)).about(std::move(about)).arg(slug_arg()).arg(owner_arg()).arg(agent_arg());
}

// Brings a slug to its normal form and reports a bad one as the user's error. The commands
// compare, fetch and print this form and not the typed text, so a comparison with the core slug
// has to come after it.
Result<std::string> normalized(std::string_view slug) {
  auto out = riviru::normalize_slug(slug);
  if (!out) return std::unexpected(CliError::user(out.error().message()));
  return std::move(*out);
}

// The value of `set`: the argument, or standard input for "-".
Result<std::string> set_value(const Set& args) {
  // An argument is taken as it stands, even when empty: `vorn mem set core ''` needs no
  // --allow-empty. The checks below concern standard input alone.
  if (args.value != "-") return args.value;
  auto input = validate::read_stdin_capped(kMaxStdinValueBytes);
  if (!input) return std::unexpected(CliError::other("stdin read failed: " + input.error()));
  // Too long an input is refused whole; writing the part that was read would store a truncated
  // value.
  if (input->over) {
    return std::unexpected(CliError::user("stdin value exceeds " + std::to_string(riviru::kMaxPlaintextBytes) +
                                          "-byte NIP-44 plaintext limit"));
  }
  // An empty read is what a failed command earlier in a pipe leaves behind, so it would otherwise
  // overwrite a good value with nothing.
  if (input->text.empty() && !args.allow_empty) {
    return std::unexpected(CliError::user(
        "refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass --allow-empty to "
        "confirm, or use `vorn mem rm <slug>` to tombstone."));
  }
  // The move is needed to avoid a copy: a member of a local object is not moved from on return by
  // itself.
  return std::move(input->text);
}

// The current value of a slug for `get` and `hash`, from either side.
Task<Result<Value>> read_value(const VornClient& client, std::string_view slug_text,
                               const std::optional<std::string>& owner, const std::optional<std::string>& agent) {
  // The parameters are views and references, and this coroutine can suspend, so the caller has to
  // keep them alive until it finishes. The callers here await it at once, with the arguments in
  // their own frame.
  auto slug = normalized(slug_text);
  if (!slug) co_return std::unexpected(std::move(slug.error()));
  auto target = resolve_reader(client, owner, agent);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Awaited here and not passed on as a task, because the slug and the target live in this frame
  // and have to outlast the fetch.
  co_return co_await fetch_value(client, target->agent, target->owner, *slug);
}

// Keeps "no head" apart from a timestamp: an absent head gives nullopt and not 0, so write_version
// can tell a first version from a later one.
std::optional<std::uint64_t> created_at_of(const std::optional<Head>& head) {
  if (!head) return std::nullopt;
  return static_cast<std::uint64_t>(head->event.created_at);
}

}  // namespace

// The argument ids given here are the strings from_matches() looks up, and the subcommand names
// are the ones it compares. Neither is checked at compile time, so a rename has to be made in both
// functions.
args::Command command() {
  args::Command patch =
      args::Command("patch")
          .about("Apply a unified diff to a slug's current value (safer than set)")
          .long_about(
              "Apply a unified diff to a slug's current value (safer than set).\n\nReads the diff from stdin or "
              "`--patch-file`. Refuses to apply if the slug has changed since `--base-hash` was captured, and "
              "refuses hunks whose context doesn't match the current value verbatim.")
          .arg(slug_arg())
          .arg(option("patch_file", "PATCH_FILE", "Read the patch from a file instead of stdin").value_path())
          .arg(option("base_hash", "BASE_HASH",
                      "sha256 hex digest (lowercase) of the value the patch was generated against. Hashes the exact "
                      "UTF-8 bytes returned by `vorn mem get`, not normalized lines. Run `vorn mem hash <slug>` to "
                      "capture this before editing"))
          .arg(flag("no_base_hash",
                    "Skip the base-hash check. Unsafe if concurrent edits are possible \xE2\x80\x94 the patch will be "
                    "applied against whatever the current value is, even if another agent rewrote it after the "
                    "patch was generated"))
          .arg(flag("dry_run", "Echo the input patch + resulting sha256 and exit without writing"))
          .arg(flag("allow_empty", "Allow committing an empty result"))
          .arg(owner_arg());
  return args::Command("mem")
      .subcommand(args::Command("ls")
                      .about("List non-tombstoned memory entries")
                      .arg(owner_arg("Owner pubkey (hex). Overrides VORN_AUTH_TAG"))
                      .arg(agent_arg())
                      .arg(flag("json", "Emit JSON instead of tab-delimited lines")))
      .subcommand(read_command("get", "Print the value of a slug to stdout (no trailing newline)"))
      .subcommand(read_command("hash", "Print sha256(value) in hex (use as `--base-hash` for `mem patch`)"))
      .subcommand(args::Command("set")
                      .about("Set a slug's value. Pass `-` to read the value from stdin")
                      .arg(slug_arg())
                      .arg(args::Arg("value").value_name("VALUE").required())
                      .arg(owner_arg())
                      .arg(flag("allow_empty",
                                "Allow committing an empty value. Without this, a zero-byte stdin read is rejected "
                                "to prevent silent data loss from upstream pipeline failures")))
      .subcommand(std::move(patch))
      .subcommand(args::Command("rm")
                      .about("Publish a tombstone for a slug (cannot be used on `core`)")
                      .arg(slug_arg())
                      .arg(owner_arg()));
}

// Fills each struct by position, so the order of the values must follow the order of its fields.
// Two optional texts such as owner and agent could be swapped without a compile error.
MatchResult<MemCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  // Read once ahead of the branches for the commands that take a slug; `ls` declares none and does
  // not use it.
  const std::string slug = required_text(m, "slug");
  if (name == "ls") return Ls{text(m, "owner"), text(m, "agent"), m.flag("json")};
  if (name == "get") return Get{slug, text(m, "owner"), text(m, "agent")};
  if (name == "hash") return Hash{slug, text(m, "owner"), text(m, "agent")};
  if (name == "set") return Set{slug, required_text(m, "value"), text(m, "owner"), m.flag("allow_empty")};
  if (name == "patch") {
    return Patch{slug,
                 text(m, "patch_file"),
                 text(m, "base_hash"),
                 m.flag("no_base_hash"),
                 m.flag("dry_run"),
                 m.flag("allow_empty"),
                 text(m, "owner")};
  }
  if (name == "rm") return Rm{slug, text(m, "owner")};
  // Reached by a name without a branch above. A new subcommand needs an entry in command(), a
  // branch here and one in dispatch().
  return unknown_subcommand("mem", name);
}

// Takes the command by value so that the coroutine's frame owns it across suspensions; the chosen
// alternative is then moved into its handler.
CommandTask dispatch(MemCmd cmd, VornClient& client) {
  if (auto* ls = std::get_if<Ls>(&cmd)) co_return co_await cmd_ls(client, std::move(*ls));
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get(client, std::move(*get));
  if (auto* hash = std::get_if<Hash>(&cmd)) co_return co_await cmd_hash(client, std::move(*hash));
  if (auto* set = std::get_if<Set>(&cmd)) co_return co_await cmd_set(client, std::move(*set));
  if (auto* patch = std::get_if<Patch>(&cmd)) co_return co_await cmd_patch(client, std::move(*patch));
  // Rm is what remains after the tests above. If MemCmd gains an alternative without a branch,
  // std::get throws std::bad_variant_access here.
  co_return co_await cmd_rm(client, std::move(std::get<Rm>(cmd)));
}

// Fetches the entries for one agent and owner pair with a single filter, then prints them as JSON
// or as one line each.
CommandTask cmd_ls(const VornClient& client, Ls args) {
  auto target = resolve_reader(client, args.owner, args.agent);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::vector<Json> filters;
  filters.push_back(list_query(target->owner, target->agent));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto events = parse_events(*answer);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Swapping with an empty temporary gives the buffer back, whereas clear() would keep its
  // capacity. The parsed events must not refer into this text, as it is gone from here on.
  std::string().swap(*answer);  // read whole: its room goes to the listing
  const auto listings = live_listings(*events, client.keys(), *target);
  // Comes before the test for an empty listing, so a script asking for JSON gets an empty array
  // and not the notice meant for people.
  if (args.json) {
    platform::json::OrderedJson list = platform::json::OrderedJson::array();
    for (const auto& listing : listings) list.push_back(listing.to_json_value());
    print_line(platform::json::dump(list));
    co_return CommandResult{};
  }
  if (listings.empty()) {
    print_notice("(no memories besides core)");
    co_return CommandResult{};
  }
  std::string out;
  for (const auto& listing : listings) {
    // Three fields split by tabs: slug, created_at, event id. Scripts may cut on these positions,
    // so a new field belongs at the end.
    out += listing.slug + "\t" + std::to_string(listing.created_at) + "\t" + listing.event_id + "\n";
  }
  write_stdout(out);
  co_return CommandResult{};
}

CommandTask cmd_get(const VornClient& client, Get args) {
  auto value = co_await read_value(client, args.slug, args.owner, args.agent);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // Written without an added newline, so a value of "abc" goes out as three bytes. These are the
  // same bytes cmd_hash digests, which lets a digest of this output serve as a base hash.
  const std::string& bytes = value->value;
  // The system's text alone: the value may have gone out in part.
  if (!write_stdout(bytes)) co_return std::unexpected(CliError::other(std::strerror(stdout_failure())));
  co_return CommandResult{};
}

// Reads through the same path as cmd_get, so both see the value in the same form and the digest
// covers exactly what `get` prints.
CommandTask cmd_hash(const VornClient& client, Hash args) {
  auto value = co_await read_value(client, args.slug, args.owner, args.agent);
  if (!value) co_return std::unexpected(std::move(value.error()));
  print_line(sha256_hex(value->value));
  co_return CommandResult{};
}

CommandTask cmd_set(const VornClient& client, Set args) {
  auto slug = normalized(args.slug);
  if (!slug) co_return std::unexpected(std::move(slug.error()));
  // Done before the head is read: a slow pipe on standard input then does not widen the gap
  // between reading the head and writing the new version.
  auto value = set_value(args);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto owner = resolve_owner(client, args.owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // Taken before the request goes out, so the span measured from it covers the whole read. The
  // steady clock keeps that span right when the system time is changed.
  const auto read_started = std::chrono::steady_clock::now();
  // The agent is the client's own key: `set` has no --agent option, as that one is for reading as
  // an owner.
  auto head = co_await fetch_head(client, client.public_key(), *owner, *slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // The core body takes only a value, while other entries carry their slug inside the body. The
  // slug is passed without a move because the notice below still needs it.
  riviru::Body body = *slug == riviru::kCoreSlug ? riviru::Body::core(std::move(*value))
                                                 : riviru::Body::memory(*slug, std::move(*value));
  auto written = co_await write_version(client, *owner, std::move(body), created_at_of(*head), read_started);
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_notice("wrote " + *slug + " (event " + written->event_id + ", created_at " +
               std::to_string(written->created_at) + ")");
  co_return CommandResult{};
}

CommandTask cmd_rm(const VornClient& client, Rm args) {
  auto slug = normalized(args.slug);
  if (!slug) co_return std::unexpected(std::move(slug.error()));
  // Tested on the normal form, so a spelling that normalizes to the core slug is caught too, and
  // before any request is made.
  if (*slug == riviru::kCoreSlug) {
    co_return std::unexpected(
        CliError::user("core cannot be tombstoned; overwrite it with `vorn mem set core ''` instead"));
  }
  auto owner = resolve_owner(client, args.owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  const auto read_started = std::chrono::steady_clock::now();
  auto head = co_await fetch_head(client, client.public_key(), *owner, *slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // A body without a value is the tombstone. It differs from an empty string, which `set` can
  // store as a real value. An absent head is not an error here: created_at_of() passes it on as
  // nullopt.
  auto written = co_await write_version(client, *owner, riviru::Body::memory(*slug, std::nullopt), created_at_of(*head),
                                        read_started);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The id and time come from the version just written, not from the head that was read before it.
  print_notice("tombstoned " + *slug + " (event " + written->event_id + ", created_at " +
               std::to_string(written->created_at) + ")");
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::mem
