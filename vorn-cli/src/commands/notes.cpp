/*
 * Declares the command line of the note commands, turns parsed matches into one variant value and
 * routes that value to its coroutine. Both writing coroutines are here and start alike: check the
 * slug, note the time, read the caller's current note and date the new event after it. Setting a
 * note then leaves submission to the shared successor flow, while removal goes through submission,
 * settling and reading back step by step. Failures travel as Result values, and the summary on
 * standard output comes last, after the write has gone through.
 */
#include "vorn-cli/src/commands/notes.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::notes {

namespace {

namespace args = platform::args;
namespace json = platform::json;
using namespace arg_helpers;
using platform::json::Json;

// Shared by both writes as the conflict text of their HeadCheck; cmd_rm also returns it itself
// when the read-back shows that the deletion did not hold.
constexpr std::string_view kConflict = "relay reported event as duplicate / dominated by a newer head";

// The body: the argument, or standard input for "-".
Result<std::string> body_of(const Set& args) {
  // Only the exact text "-" selects standard input. Any other argument is the body itself, so the
  // size limit and the empty check below concern piped input.
  if (args.content != "-") return args.content;
  auto input = validate::read_stdin_capped(kMaxStdinBodyBytes);
  if (!input) return std::unexpected(CliError::other("stdin read failed: " + input.error()));
  // Input past 1048576 bytes is refused outright, since publishing the part that fits would
  // replace the note with a truncated one.
  if (input->over) {
    return std::unexpected(CliError::user("stdin body exceeds " + std::to_string(kMaxStdinBodyBytes) + "-byte limit"));
  }
  // Empty means zero bytes here: a text holding just a line feed passes without --allow-empty.
  if (input->text.empty() && !args.allow_empty) {
    return std::unexpected(CliError::user(
        "refusing to publish an empty body from stdin (an upstream pipeline step likely failed). Pass --allow-empty "
        "to confirm."));
  }
  // The text is a member of a local, which a plain return would copy; the move hands over up to a
  // mebibyte without that.
  return std::move(input->text);
}

// The tags of the names given, in order.
std::vector<platform::nostr::Tag> tags_named(const std::vector<platform::nostr::Tag>& tags,
                                             std::initializer_list<std::string_view> names) {
  // Whole tags are copied in their original order, so comparing two results also compares the
  // order of topics and any extra fields in a tag.
  std::vector<platform::nostr::Tag> out;
  for (const auto& tag : tags)
    if (!tag.empty() && std::find(names.begin(), names.end(), tag[0]) != names.end()) out.push_back(tag);
  return out;
}

// The accepted answer of a note write ("relay rejected {what}: ..." when
// it was not accepted).
Result<void> accepted(std::string_view answer, std::string_view what) {
  // An empty optional means the relay took the write; otherwise it holds the error to report.
  auto refusal = write_refusal(answer);
  if (!refusal) return {};
  // Only the generic prefix is swapped for one that names the write: with "deletion" as what,
  // "relay rejected event: blocked" becomes "relay rejected deletion: blocked".
  if (refusal->text().starts_with("relay rejected event: ")) {
    return std::unexpected(CliError::other("relay rejected " + std::string(what) + ": " +
                                           refusal->text().substr(std::string_view("relay rejected event: ").size())));
  }
  // Refusals worded differently keep their own category and text.
  return std::unexpected(std::move(*refusal));
}

}  // namespace

// Author and slug are taken by value so that the coroutine owns them while it is suspended; the
// client is a reference and must outlive the task. A missing note comes back as an empty optional
// and a failed read as an error, a difference cmd_set needs to tell a first create from an edit it
// cannot base on anything.
Task<Result<std::optional<platform::nostr::Event>>> fetch_own_note(const VornClient& client, std::string author,
                                                                   std::string slug) {
  std::vector<Json> filters;
  filters.push_back(Json{{"kinds", Json::array({kNoteKind})},
                         {"authors", Json::array({author})},
                         {"#d", Json::array({slug})},
                         {"limit", 1}});
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto events = parse_events(*answer);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // The newest the author signed; of equal times the first in the answer.
  co_return verified_head(*events, author);
}

// The first argument of each option helper is the key that from_matches reads back, so the two
// must change together. The key and the typed option can differ: topics are typed as --tag but
// stored under "tags". Rules between options, such as --tag against --clear-tags, appear here only
// as help text and are enforced by cmd_set and validate_get_args.
args::Command command() {
  return args::Command("notes")
      .subcommand(
          args::Command("set")
              .about("Create or update a note. Idempotent upsert keyed by `(me, --name)`")
              .long_about("Create or update a note. Idempotent upsert keyed by `(me, --name)`.\n\n`published_at` is "
                          "preserved on edits (only set on first create). `--title` is required on first create; on "
                          "subsequent edits the existing title is carried forward when `--title` is omitted, and "
                          "`--title \"\"` explicitly clears it.")
              .arg(required("name", "NAME", "Slug \xE2\x80\x94 becomes the `d` tag. `[a-z0-9._-]{1,80}`"))
              .arg(option("title", "TITLE",
                          "Note title (NIP-23 `title` tag). Required on first create; omit to carry; `\"\"` to clear"))
              .arg(option("summary", "SUMMARY", "Short summary (NIP-23 `summary` tag). Omit to carry; `\"\"` to clear"))
              .arg(repeated("tags", "tag", "TAGS",
                            "Topic tag (NIP-23 `t` tag). May be repeated. Replaces (not merges) existing tags on "
                            "edit; omit to carry forward"))
              .arg(flag("clear_tags",
                        "Clear all `t` tags on update. Mutually exclusive with `--tag`. Without this and without "
                        "`--tag`, existing tags are carried forward"))
              .arg(required("content", "CONTENT", "Markdown body. Use `-` to read from stdin"))
              .arg(flag("allow_empty",
                        "Allow committing an empty body (refused by default to catch upstream pipeline failures)"))
              .after_help("Examples:\n"
                          "  echo '# Hello' | vorn notes set --name hello --title 'Hello' --content -\n"
                          "  vorn notes set --name hello --tag onboarding --content - < draft.md"))
      .subcommand(args::Command("get")
                      .about("Read a note by `--naddr` (exact) or `--name <slug>` (cross-author lookup)")
                      .arg(option("naddr", "NADDR",
                                  "NIP-19 `naddr1\xE2\x80\xA6` or `30023:<pubkey>:<slug>` coordinate. Mutually "
                                  "exclusive with `--name`"))
                      .arg(option("name", "NAME", "Slug to look up across authors. Mutually exclusive with `--naddr`"))
                      .arg(option("author", "AUTHOR",
                                  "Disambiguate `--name` to a specific author (hex pubkey, display name, or `me`)"))
                      .arg(flag("latest",
                                "On an ambiguous `--name` (multiple authors), pick the most recently updated note "
                                "instead of erroring. Mutually exclusive with `--author` and `--naddr`"))
                      .arg(flag("content_only", "Print only the markdown body, not the full event JSON")))
      .subcommand(args::Command("ls")
                      .about("List notes. Defaults to your own")
                      .arg(option("author", "AUTHOR", "Hex pubkey, display name, `me`, or `all`").default_value("me"))
                      .arg(option("tag", "TAG", "Filter by NIP-23 `t` tag"))
                      .arg(option("limit", "LIMIT", "Max results (default 50, hard cap 200)").value_u32()))
      .subcommand(
          args::Command("rm")
              .about("Delete one of your own notes via NIP-09 (kind:5)")
              .long_about("Delete one of your own notes via NIP-09 (kind:5).\n\nEmits an a-tag-only deletion "
                          "targeting the addressable coordinate `30023:<pubkey>:<slug>` (no `e` tag \xE2\x80\x94 an "
                          "`e` tag would route around the relay's coordinate soft-delete and leave the note alive). "
                          "Read-before- write gives a clean NotFound when there's nothing to delete.")
              .arg(required("name", "NAME", "Slug of the note to delete. Only your own notes can be removed")));
}

MatchResult<NotesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "set") {
    // The values fill the struct by position and must follow its field order. Title and summary
    // have the same type, so swapping them would still compile and store each under the other's
    // tag.
    return Set{required_text(m, "name"), text(m, "title"),     text(m, "summary"),
               all(m, "tags"),           m.flag("clear_tags"), required_text(m, "content"),
               m.flag("allow_empty")};
  }
  if (name == "get")
    return Get{text(m, "naddr"), text(m, "name"), text(m, "author"), m.flag("latest"), m.flag("content_only")};
  // An omitted limit stays empty here; cmd_ls supplies the default and the cap.
  if (name == "ls") return Ls{text(m, "author").value_or("me"), text(m, "tag"), number<std::uint32_t>(m, "limit")};
  if (name == "rm") return Rm{required_text(m, "name")};
  // Reached when a name has no branch above. A subcommand added to command() needs one here and
  // another in dispatch.
  return unknown_subcommand("notes", name);
}

// Takes the command by value so that it lives in the coroutine's frame while the chosen command
// runs. The last branch assumes Rm: a new alternative without its own test would make std::get
// throw.
CommandTask dispatch(NotesCmd cmd, VornClient& client) {
  if (auto* set = std::get_if<Set>(&cmd)) co_return co_await cmd_set(client, std::move(*set));
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get(client, std::move(*get));
  if (auto* ls = std::get_if<Ls>(&cmd)) co_return co_await cmd_ls(client, std::move(*ls));
  co_return co_await cmd_rm(client, std::move(std::get<Rm>(cmd)));
}

// Publishes the next version of the caller's note, or the first one when none exists. Local checks
// and the body come first, so a bad argument or failed pipe ends the command before the relay is
// contacted.
CommandTask cmd_set(const VornClient& client, Set args) {
  auto slug = parse_slug(args.name);
  if (!slug) co_return std::unexpected(std::move(slug.error()));
  if (args.clear_tags && !args.tags.empty())
    co_return std::unexpected(CliError::user("--clear-tags is mutually exclusive with --tag; pick one"));
  // Three states: no value carries the existing topics forward, an empty list clears them, and a
  // filled list replaces them. With two plain states, omitting --tag could not be told from
  // clearing.
  std::optional<std::vector<std::string>> topics;
  if (args.clear_tags)
    topics.emplace();
  else if (!args.tags.empty())
    topics = args.tags;
  // Standard input is drained before the head is read. A slow pipe would otherwise widen the gap
  // between reading the old version and writing its successor, leaving more time for another edit
  // to land in between.
  auto body = body_of(args);
  if (!body) co_return std::unexpected(std::move(body.error()));

  const std::string own = client.public_key_hex();
  // Taken before the query is sent, so that a wait measured from it covers the whole read.
  const auto read_started = SteadyClock::now();
  auto previous_event = co_await fetch_own_note(client, own, *slug);
  if (!previous_event) co_return std::unexpected(std::move(previous_event.error()));
  // Stays empty on a first create. A head that cannot be read as a note stops the command, since
  // its title, summary and publication time could not be carried over.
  std::optional<NoteSnapshot> previous;
  if (*previous_event) {
    auto snapshot = NoteSnapshot::from_event(**previous_event);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    previous = std::move(*snapshot);
  }
  // Past the head even within its second, so that a quick edit does not
  // meet the head at the same time.
  const std::int64_t created_at =
      created_at_after(now_secs(), previous ? std::optional<std::int64_t>(previous->created_at) : std::nullopt);
  auto built = build_set_event(previous, *slug, args.title, args.summary, topics, std::move(*body), created_at);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Read from the built event and not from the argument, because an omitted --title may have been
  // carried from the previous version. The size check skips a title tag without a value.
  std::string title;
  for (const auto& tag : built->tags)
    if (tag.size() > 1 && tag[0] == "title") title = tag[1];

  // Captures a copy, because the built event is moved into write_successor below. A later event
  // counts as holding this edit when body, title, summary and topics agree; other tags, such as
  // the publication time, are left out of the comparison.
  auto holds = [ours = *built](const platform::nostr::Event& later) {
    return later.content == ours.content &&
           tags_named(later.tags, {"title", "summary", "t"}) == tags_named(ours.tags, {"title", "summary", "t"});
  };
  HeadCheck check{.kind = kNoteKind,
                  .d_tag = *slug,
                  .write = WriteKind::Replace,
                  .holds = std::move(holds),
                  .conflict = std::string(kConflict)};
  auto written = co_await write_successor(client, std::move(*built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The id and author come from the event that was written, as the unsigned one built above
  // carries no id yet.
  const std::string id = written->event.id;
  const std::string author = written->event.pubkey;

  const Coordinate coordinate = coord_for(author, *slug);
  auto naddr = platform::encoding::encode_naddr(coordinate);
  if (!naddr) co_return std::unexpected(CliError::other("naddr encoding failed: " + naddr.error().message()));
  // Labels are padded to eleven characters so that the values line up; cmd_rm uses the same width.
  write_stdout("event_id   " + id + "\nnaddr      " + *naddr + "\ncoordinate " + coordinate_text(coordinate) +
               "\nslug       " + *slug + "\ntitle      " + title + "\n");
  co_return CommandResult{};
}

// Deletes the caller's note by its coordinate and confirms that it is gone. The sequence matters:
// read the head, date the deletion after it, submit, wait for concurrent writers, then read again.
CommandTask cmd_rm(const VornClient& client, Rm args) {
  auto slug = parse_slug(args.name);
  if (!slug) co_return std::unexpected(std::move(slug.error()));
  const std::string own = client.public_key_hex();
  const auto read_started = SteadyClock::now();
  auto existing = co_await fetch_own_note(client, own, *slug);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  // Without a head there is nothing to date the deletion against, so the command ends with a
  // not-found error before anything is signed.
  if (!*existing) {
    co_return std::unexpected(
        CliError::not_found("no note \"" + *slug + "\" found for you (" + own + "); nothing to delete"));
  }
  const Coordinate coordinate = coord_for(own, *slug);
  auto built = build_rm_event(coordinate);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // A deletion covers the versions up to its own time: dated past the head,
  // which a quick edit may have dated ahead of the clock.
  const HeadCheck check{
      .kind = kNoteKind, .d_tag = *slug, .write = WriteKind::Delete, .holds = {}, .conflict = std::string(kConflict)};
  auto submitted =
      co_await sign_and_submit_successor(client, *built, check, created_at_after(now_secs(), (*existing)->created_at));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // A submission that succeeded as a request may still carry a refusal in the relay's answer, so
  // both are checked before waiting.
  if (auto ok = accepted(submitted->answer, "deletion"); !ok) co_return std::unexpected(std::move(ok.error()));
  // The note is gone once every writer that read it has arrived, or an edit
  // made from it brought it back.
  co_await settle_after(read_started);
  auto after = co_await fetch_own_note(client, own, *slug);
  // The relay has already accepted the deletion at this point, so the error is built from the
  // submitted event as well as from the failed read.
  if (!after) co_return std::unexpected(read_back_failed(submitted->event, after.error()));
  // Acceptance alone is not enough: an edit that arrived meanwhile may be the current head again,
  // and that is reported as a conflict instead of a deletion.
  if (!write_stands(submitted->event, *after, WriteKind::Delete, {}))
    co_return std::unexpected(CliError::conflict(std::string(kConflict)));
  const std::string id = submitted->event.id;
  write_stdout("deleted    " + coordinate_text(coordinate) + "\ndeletion   " + id + "\n");
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::notes
