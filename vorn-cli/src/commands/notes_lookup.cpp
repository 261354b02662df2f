// The reading side of `notes`: one note by address or by slug across
// authors, and lists by author or topic.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/notes.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-core/verification.hpp"

namespace vorn::cli::commands::notes {

namespace {

namespace ascii = platform::text::ascii;
namespace json = platform::json;
namespace nostr = platform::nostr;
using platform::json::Json;

// Returns the parsed events without checking their signatures. Callers must do that themselves, as
// query_notes does with signed_notes and author_from_profiles does for each profile.
Task<Result<std::vector<nostr::Event>>> query_events(const VornClient& client, Json filter) {
  std::vector<Json> filters;
  // Moved in with push_back, since a braced initializer list would copy the filter.
  filters.push_back(std::move(filter));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_events(*answer);
}

// The way to the relay for both get and ls: events that fail verification are gone before anything
// picks the newest or counts matches.
Task<Result<std::vector<nostr::Event>>> query_notes(const VornClient& client, Json filter) {
  auto events = co_await query_events(client, std::move(filter));
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return signed_notes(std::move(*events));
}

// The name a profile goes by: "display_name" when the object has it, else
// "name"; a value that is no text counts as empty.
std::string profile_name(const nostr::Event& profile) {
  // Profile content is free text from its author, so content that is not JSON, or not an object,
  // yields an empty name instead of an error.
  auto content = json::parse(profile.content);
  if (!content || !content->is_object()) return {};
  const auto display = content->find("display_name");
  // Presence decides, not usefulness: {"display_name": null, "name": "Ann"} gives an empty name
  // and does not fall back to "Ann".
  const auto it = display != content->end() ? display : content->find("name");
  return it != content->end() && it->is_string() ? it->get<std::string>() : std::string();
}

CommandResult print_snapshot(const NoteSnapshot& note, bool content_only) {
  if (content_only) {
    std::string body = note.content;
    // Ends the output with a line feed without doubling one: "a" prints as "a\n", "a\n" stays as
    // it is, and an empty body prints a single line feed.
    if (body.empty() || body.back() != '\n') body += '\n';
    write_stdout(body);
    return {};
  }
  auto out = snapshot_json(note);
  if (!out) return std::unexpected(std::move(out.error()));
  write_stdout(*out);
  return {};
}

}  // namespace

// Any relay or client can hand over an event that names an author it does
// not come from.
std::vector<nostr::Event> signed_notes(std::vector<nostr::Event> events) {
  // Returning true drops the event, and the remaining ones keep their order, which fetch_by_coord
  // relies on to settle equal times.
  std::erase_if(events, [](const nostr::Event& event) {
    auto verified = core::verify_event(event);
    if (verified) return false;
    platform::log::debug("vorn_cli::notes", "dropping a note that fails verification",
                         {{"id", event.id}, {"author", event.pubkey}, {"reason", verified.error().message()}});
    return true;
  });
  return events;
}

// Works on presence alone, before any value is parsed. cmd_get depends on it: once it passes, a
// missing address means that the name is set and can be dereferenced.
Result<void> validate_get_args(bool naddr, bool name, bool author, bool latest) {
  // Equal flags mean both were given or neither was, so one comparison refuses both cases.
  if (naddr == name) return std::unexpected(CliError::user("exactly one of --naddr or --name is required"));
  if (naddr && author)
    return std::unexpected(CliError::user("--author only applies with --name; --naddr already identifies the author"));
  if (naddr && latest)
    return std::unexpected(CliError::user("--latest only applies with --name; --naddr already identifies one note"));
  if (author && latest) return std::unexpected(CliError::user("--latest and --author are mutually exclusive"));
  return {};
}

Result<std::string> author_from_profiles(const std::vector<nostr::Event>& profiles, std::string_view text) {
  const std::string wanted = ascii::to_lower(text);
  // Points into the caller's vector, which stays unchanged during the call; only the one matching
  // key is copied out.
  std::vector<const nostr::Event*> matches;
  for (const nostr::Event& profile : profiles) {
    // A profile counts only when it is what its author signed.
    if (profile.kind != 0 || !nostr::verify(profile)) continue;
    // Both sides are lowered, so "ann" finds "Ann", but the whole name must match: "Ann B" does
    // not count.
    if (ascii::to_lower(profile_name(profile)) == wanted) matches.push_back(&profile);
  }
  // Only a single match is an answer. None or several become user errors that ask for a key, so a
  // name is never resolved by picking one of several candidates.
  if (matches.size() == 1) return matches.front()->pubkey;
  const std::string quoted = platform::text::quoted(text);
  if (matches.empty()) {
    return std::unexpected(
        CliError::user("no user found with display_name " + quoted + "; pass a 64-hex pubkey or \"me\""));
  }
  return std::unexpected(CliError::user(std::to_string(matches.size()) + " users match display_name " + quoted +
                                        "; disambiguate with --author <hex-pubkey>"));
}

// The forms are tried in a fixed order: "me", then 64 hex digits, then a profile name. A profile
// whose name looks like one of the first two can therefore be reached only by its key.
Task<Result<std::string>> resolve_author(const VornClient& client, std::string own_key, std::string author) {
  if (author == "me") co_return own_key;
  if (platform::encoding::is_hex(author, 64)) {
    // The test above covers just length and digits; parsing can still refuse the value as a key.
    auto key = nostr::PublicKey::from_hex(author);
    if (!key) co_return std::unexpected(CliError::user("invalid pubkey: " + key.error().message()));
    platform::held::accept_public_id(author);
    co_return key->to_hex();
  }
  // The search only narrows the candidates, with at most 100 asked for. The exact comparison and
  // the signature checks happen in author_from_profiles.
  auto profiles = co_await query_events(client, Json{{"kinds", Json::array({0})}, {"search", author}, {"limit", 100}});
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  co_return author_from_profiles(*profiles, author);
}

// Finds the newest verified event at a coordinate. An empty optional means that none was returned
// or that none passed verification; callers report both as not found.
Task<Result<std::optional<nostr::Event>>> fetch_by_coord(const VornClient& client, Coordinate coordinate) {
  auto events = co_await query_notes(client, Json{{"kinds", Json::array({kNoteKind})},
                                                  {"authors", Json::array({ascii::to_lower(coordinate.pubkey)})},
                                                  {"#d", Json::array({coordinate.identifier})},
                                                  {"limit", 1}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Must come before the search for the newest, which on an empty list would give the end
  // iterator, and that cannot be dereferenced.
  if (events->empty()) co_return std::optional<nostr::Event>();
  // The newest; of equal times the first in the answer.
  auto newest = std::ranges::max_element(*events, {}, &nostr::Event::created_at);
  co_return std::optional<nostr::Event>(std::move(*newest));
}

// Takes its own copy to sort, so the caller's list keeps its order. A note without a title dated
// 1700000000 gives two spaces, the author's key, "1700000000" and "(untitled)".
std::string format_note_candidates(std::vector<NoteSnapshot> snapshots) {
  sort_snapshots_newest_first(snapshots);
  std::string out;
  for (const auto& s : snapshots) {
    out += "  " + ascii::to_lower(s.pubkey) + " " + std::to_string(s.created_at) + " " +
           (s.title.empty() ? std::string("(untitled)") : s.title) + "\n";
  }
  return out;
}

// Takes one of three routes: by address, by slug and author, or by slug across authors. The first
// two leave a single event in found for the shared ending; the last prints from its own list and
// returns early.
CommandTask cmd_get(const VornClient& client, Get args) {
  if (auto ok = validate_get_args(args.naddr.has_value(), args.name.has_value(), args.author.has_value(), args.latest);
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  std::optional<nostr::Event> found;
  if (args.naddr) {
    auto coordinate = parse_naddr(*args.naddr);
    if (!coordinate) co_return std::unexpected(std::move(coordinate.error()));
    auto event = co_await fetch_by_coord(client, *coordinate);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (!*event) {
      co_return std::unexpected(
          CliError::not_found("note not found: 30023:" + coordinate->pubkey + ":" + coordinate->identifier));
    }
    found = std::move(**event);
  } else {
    auto slug = parse_slug(*args.name);
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    if (args.author) {
      auto author = co_await resolve_author(client, client.public_key_hex(), *args.author);
      if (!author) co_return std::unexpected(std::move(author.error()));
      auto event = co_await fetch_by_coord(client, coord_for(*author, *slug));
      if (!event) co_return std::unexpected(std::move(event.error()));
      if (!*event) co_return std::unexpected(CliError::not_found("note not found: " + *author + "/" + *slug));
      found = std::move(**event);
    } else {
      // No author is given, so the same slug may come back from several people; up to 50 events
      // are asked for.
      auto events = co_await query_notes(
          client, Json{{"kinds", Json::array({kNoteKind})}, {"#d", Json::array({*slug})}, {"limit", 50}});
      if (!events) co_return std::unexpected(std::move(events.error()));
      auto snapshots = snapshots_from_events(*events);
      if (snapshots.empty()) co_return std::unexpected(CliError::not_found("note not found: " + *slug));
      // A single snapshot is printed with or without --latest. With several, sorting first makes
      // front() the newest, which is what --latest prints; without that flag the candidates are
      // listed in the error.
      if (snapshots.size() > 1) {
        sort_snapshots_newest_first(snapshots);
        if (!args.latest) {
          co_return std::unexpected(CliError::user("note name \"" + *slug +
                                                   "\" is ambiguous; pass --author <pubkey> or --latest\n" +
                                                   format_note_candidates(snapshots)));
        }
      }
      co_return print_snapshot(snapshots.front(), args.content_only);
    }
  }
  // The event's signature has been checked, but it can still lack what a note needs, so the
  // conversion may fail.
  auto snapshot = NoteSnapshot::from_event(*found);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return print_snapshot(*snapshot, args.content_only);
}

CommandTask cmd_ls(const VornClient& client, Ls args) {
  // An omitted limit gives 50, 20 stays 20, and 500 is cut to 200 without an error.
  const std::uint32_t limit = std::min(args.limit.value_or(kDefaultListLimit), kMaxListLimit);
  Json filter{{"kinds", Json::array({kNoteKind})}, {"limit", limit}};
  // "all" leaves the authors key out of the filter, which then matches notes by anyone.
  if (args.author != "all") {
    auto author = co_await resolve_author(client, client.public_key_hex(), args.author);
    if (!author) co_return std::unexpected(std::move(author.error()));
    filter["authors"] = Json::array({*author});
  }
  if (args.tag) {
    if (args.tag->empty()) co_return std::unexpected(CliError::user("--tag cannot be empty"));
    filter["#t"] = Json::array({*args.tag});
  }
  auto events = co_await query_notes(client, std::move(filter));
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Finding nothing is no error here, unlike in cmd_get: the empty list is printed and the command
  // succeeds.
  auto snapshots = snapshots_from_events(*events);
  // Sorted locally, so the output does not depend on the order of the relay's answer.
  sort_snapshots_newest_first(snapshots);
  auto out = snapshot_list_json(snapshots);
  if (!out) co_return std::unexpected(std::move(out.error()));
  write_stdout(*out);
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::notes
