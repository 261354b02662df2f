/*
 * Looks up, searches and updates user profiles, presence and status on the relay. Parsed arguments
 * become one record of the UsersCmd variant, and dispatch hands that record to the coroutine for
 * it. Lookups check their arguments before any request, query the relay, turn the events into rows
 * and print them as one JSON array. Updates build an event and publish it; the profile update
 * first reads the current profile, because the new event replaces the old one whole. The steps
 * between query and output are plain functions over JSON that need no client.
 */
#include "vorn-cli/src/commands/users.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/commands/identity_records.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/common.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::cli::commands::users {

namespace {

// For helper coroutines that give data back to their caller; those that finish a command return
// CommandTask.
template <class T>
using Task = platform::async::awaitable<T>;
namespace args = platform::args;
namespace ascii = platform::text::ascii;
namespace json = platform::json;
namespace nostr = platform::nostr;
using namespace arg_helpers;

// push_back moves the filter in, where a braced list of elements would copy it.
std::vector<Json> one_filter(Json filter) {
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  return filters;
}

// The array is created explicitly, so no rows still print as [] and readers of the output get a
// list in each case.
void print_rows(const std::vector<Json>& rows) {
  Json list = Json::array();
  for (const Json& row : rows) list.push_back(row);
  print_line(json::dump(list));
}

// Formats other than Compact get the rows unchanged. The scoped flag only matters for compact
// rows, where it lets the ownership keys through.
std::vector<Json> formatted(const std::vector<Json>& rows, OutputFormat format, bool scoped) {
  if (format != OutputFormat::Compact) return rows;
  std::vector<Json> out;
  for (const Json& row : rows) out.push_back(compact_row(row, scoped));
  return out;
}

// The command's checks, before any request.
Result<void> check_get_args(const Get& args) {
  if (args.name && !args.pubkeys.empty())
    return std::unexpected(CliError::user("--name and --pubkey are mutually exclusive"));
  if (!args.name && args.owner) return std::unexpected(CliError::user("--owner requires --name"));
  if (!args.name) {
    // An empty key list passes, since it stands for the caller's own profile. Keys are checked
    // before they are counted, so a list that is both malformed and too long reports the malformed
    // key.
    for (const std::string& key : args.pubkeys)
      if (auto hex = validate::validate_hex64(key); !hex) return std::unexpected(std::move(hex.error()));
    if (args.pubkeys.size() > kMaxLookupKeys) return std::unexpected(CliError::user("--pubkey: maximum 200 pubkeys"));
  } else if (platform::text::trim(*args.name).empty()) {
    // Trimming serves this test alone. The name goes on as typed, so a leading space takes part in
    // the search.
    return std::unexpected(CliError::user("--name cannot be empty"));
  }
  return {};
}

// A failed request and an answer that is not a JSON array both come back as the error, so callers
// test once.
Task<Result<std::vector<Json>>> query_events(const VornClient& client, Json filter) {
  auto answer = co_await client.query_multi(one_filter(std::move(filter)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_answer(*answer);
}

CommandTask key_lookup(const VornClient& client, std::vector<std::string> keys, OutputFormat format) {
  Json authors = Json::array();
  // Nostr writes public keys in lower-case hex, so a key typed in capitals is lowered before it
  // goes into the filter.
  for (const std::string& key : keys) authors.push_back(ascii::to_lower(key));
  if (keys.empty()) authors.push_back(client.public_key_hex());
  // The size is taken before authors is moved into the filter; read inside the braces after the
  // move, it would no longer be the number of keys. Kind 0 is replaceable, with one current event
  // per author, so three keys need a limit of 3.
  const std::size_t count = authors.size();
  auto events = co_await query_events(
      client, Json{{"kinds", Json::array({0})}, {"authors", std::move(authors)}, {"limit", count}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  print_rows(formatted(key_lookup_rows(*events), format, false));
  co_return CommandResult{};
}

// The relay's search makes the first selection, and name_search_profiles then keeps the profiles
// whose name really contains the text. The limit applies before that second step, so fewer rows
// than the limit may remain even when more matches exist.
Task<Result<std::vector<Json>>> search_by_name(const VornClient& client, const std::string& name) {
  auto events =
      co_await query_events(client, Json{{"kinds", Json::array({0})}, {"search", name}, {"limit", kNameSearchLimit}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return name_search_profiles(*events, name);
}

Task<Result<std::vector<std::string>>> owned_agent_pubkeys_by_name(const VornClient& client, const std::string& owner,
                                                                   const std::string& name) {
  auto records = co_await client.query_pages(
      Json{{"kinds", Json::array({kManagedAgentKind})}, {"authors", Json::array({owner})}}, std::nullopt);
  if (!records) co_return std::unexpected(std::move(records.error()));
  // Only the owner's own signed records say which agents it has.
  co_return owned_agent_pubkeys_from_events(verified_events(*records, owner), name);
}

// Works in two requests: the owner's records give the public keys of its agents with this name,
// and those keys then fetch the profiles. Owner and name are taken by value because they are
// needed after the first wait.
CommandTask owner_scoped_lookup(const VornClient& client, std::string owner, std::string name, OutputFormat format) {
  auto owned = co_await owned_agent_pubkeys_by_name(client, owner, name);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  // Having no such agent is a normal outcome: an empty list is printed, the command succeeds and
  // the second request is saved.
  if (owned->empty()) {
    print_line("[]");
    co_return CommandResult{};
  }
  Json authors = Json::array();
  // A key from a record that does not parse as a public key is kept out of the filter. It stays in
  // the owned list, which goes to owner_scoped_profiles in full below.
  for (const std::string& key : *owned)
    if (nostr::PublicKey::from_hex(key)) authors.push_back(ascii::to_lower(key));
  std::vector<Json> profiles;
  // With no usable key the request is skipped and profiles stays empty, but the rows are still
  // made from the owned list.
  if (!authors.empty()) {
    const std::size_t count = authors.size();
    auto events = co_await query_events(
        client, Json{{"kinds", Json::array({0})}, {"authors", std::move(authors)}, {"limit", count}});
    if (!events) co_return std::unexpected(std::move(events.error()));
    profiles = verified_events(*events);
  }
  print_rows(formatted(owner_scoped_profiles(profiles, *owned, owner, effective_owner(client)), format, true));
  co_return CommandResult{};
}

}  // namespace

// "[]" gives an empty vector, while "{}" is valid JSON and still an error. The elements themselves
// are not checked here, so callers have to cope with entries of any shape.
Result<std::vector<Json>> parse_answer(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("failed to parse response: " + parsed.error().message()));
  if (!parsed->is_array()) return std::unexpected(CliError::other("failed to parse response: expected a JSON array"));
  return parsed->get<std::vector<Json>>();
}

// Keeps the events that parse and whose signature verifies, in their given order. Without an
// author, events by anyone pass; with one, its hex may be in either case, as it is lowered before
// the comparison. The original JSON is returned and not the parsed event, so later steps can read
// its members directly.
std::vector<Json> verified_events(const std::vector<Json>& events, std::optional<std::string_view> author) {
  std::vector<Json> out;
  for (const Json& event : events) {
    const auto parsed = nostr::event_from_json(event);
    if (!parsed || !nostr::verify(*parsed)) continue;
    if (author && parsed->pubkey != ascii::to_lower(*author)) continue;
    out.push_back(event);
  }
  return out;
}

std::vector<Json> key_lookup_rows(const std::vector<Json>& events) {
  std::vector<Json> rows;
  for (const Json& event : events) {
    // A profile's content is a string that itself holds JSON, hence the second parse. An event
    // without text content, or with text that does not parse, gives no row.
    const auto content = json::text_member(event, "content");
    if (!content) continue;
    auto parsed = json::parse(*content);
    if (!parsed) continue;
    // The event's own pubkey overwrites any "pubkey" the profile text claims. Content that is
    // valid JSON but no object, such as 5, stays a row without a pubkey, and compact_row prints
    // null for it.
    if (parsed->is_object()) (*parsed)["pubkey"] = json::text_or(event, "pubkey");
    rows.push_back(std::move(*parsed));
  }
  return rows;
}

// Both sides are lowered and compared as substrings, so "ANN" finds "Joanna". Either display_name
// or name may match. An empty name would match each profile; check_get_args refuses it beforehand.
std::vector<Json> name_search_profiles(const std::vector<Json>& events, std::string_view name) {
  const std::string wanted = ascii::to_lower(name);
  std::vector<Json> rows;
  for (const Json& event : events) {
    Json content = profile_content(event);
    const bool match = ascii::to_lower(json::text_or(content, "display_name")).find(wanted) != std::string::npos ||
                       ascii::to_lower(json::text_or(content, "name")).find(wanted) != std::string::npos;
    if (!match) continue;
    content["pubkey"] = json::text_or(event, "pubkey");
    rows.push_back(std::move(content));
  }
  return rows;
}

// The pubkey and display_name keys are present in each compact row, as null when unknown, so
// readers can count on them. The ownership keys are copied only when asked for and present.
Json compact_row(const Json& row, bool scoped) {
  Json out = Json::object();
  const bool object = row.is_object();
  out["pubkey"] = object && row.contains("pubkey") ? row["pubkey"] : Json(nullptr);
  // Presence decides and not content: {"display_name":"","name":"ann"} gives the empty string, not
  // "ann".
  if (object && row.contains("display_name")) {
    out["display_name"] = row["display_name"];
  } else if (object && row.contains("name")) {
    out["display_name"] = row["name"];
  } else {
    out["display_name"] = nullptr;
  }
  if (scoped && object) {
    for (const char* key : {"owner_pubkey", "owned_by_me", "verification"})
      if (row.contains(key)) out[key] = row[key];
  }
  return out;
}

// Maps the options to the keys of a profile: --name is written as display_name and --avatar as
// picture. merged_profile writes these pairs and cmd_set_profile later looks for the same ones, so
// both agree on what was asked for.
std::vector<std::pair<std::string, std::string>> given_fields(const SetProfile& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char*, const std::optional<std::string>*> given[] = {
      {"display_name", &fields.name}, {"picture", &fields.avatar}, {"about", &fields.about}, {"nip05", &fields.nip05}};
  // The test is whether the option was given, so --about "" counts and blanks the field.
  for (const auto& [key, value] : given)
    if (*value) out.emplace_back(key, **value);
  return out;
}

// Starts from the current profile so that keys and tags this command does not know survive the
// replacement. Without a current profile the result holds just the given fields and no tags.
ProfileWrite merged_profile(const std::optional<Json>& current, const SetProfile& fields) {
  ProfileWrite out;
  Json content = Json::object();
  if (current) {
    content = profile_content(*current);
    if (const auto tags = current->find("tags"); tags != current->end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        if (!tag.is_array() || tag.empty()) continue;
        std::vector<std::string> kept;
        for (const Json& part : tag)
          if (part.is_string()) kept.push_back(part.get<std::string>());
        // A tag with a part that is not a string is dropped whole: ["p",5] keeps one part of two,
        // so the sizes differ. The size test must come first, because equal sizes prove that kept
        // is not empty before kept[0] is read. Tags named "auth" are not carried over.
        if (kept.size() != tag.size() || kept[0] == "auth") continue;
        out.tags.push_back(std::move(kept));
      }
    }
  }
  // Applied last, so a given field wins over the value in the current profile.
  for (const auto& [key, value] : given_fields(fields)) content[key] = value;
  out.content = json::dump(content);
  return out;
}

Json presence_row(const Json& event) {
  Json row = Json::object();
  row["pubkey"] = presence_subject(event);
  row["status"] = json::text_or(event, "content");
  // A missing time is shown as 0, which keeps the key in each row.
  row["updated_at"] = json::unsigned_member(event, "created_at").value_or(0);
  return row;
}

// Splits at commas, trims the pieces and drops empty ones: "a, ,b" gives "a" and "b". Whether a
// piece is a valid key is tested by cmd_get_presence.
std::vector<std::string> presence_keys(std::string_view text) {
  std::vector<std::string> keys;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = platform::text::trim(text.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    // The last piece has no comma behind it, and the loop must end before the next line: npos + 1
    // wraps round to 0, nothing would be removed, and the same piece would be read for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

// ---- the group ----------------------------------------------------------------

args::Command command() {
  // The argument names here are the keys from_matches reads, so a rename has to be made in both.
  // The text_or_clear group asks for --text or --clear, and being multiple it accepts both
  // together; cmd_set_status then lets --clear win. An --emoji alone does not satisfy the group.
  return args::Command("users")
      .subcommand(
          args::Command("get")
              .about("Look up user profiles by pubkey or name")
              .arg(repeated("pubkeys", "pubkey", "PUBKEYS",
                            "User pubkey(s) to look up (64-char hex). Omit for your own profile"))
              .arg(option("name", "NAME", "Search by display name (case-insensitive substring match)"))
              .arg(option("owner", "OWNER", "Scope an exact-name agent lookup to its owner (`me`, hex, or npub)")
                       .requires_arg("name")))
      .subcommand(args::Command("set-profile")
                      .about("Update the current identity's profile")
                      .arg(option("name", "NAME", "Display name"))
                      .arg(option("avatar", "AVATAR", "Avatar URL"))
                      .arg(option("about", "ABOUT", "Bio / about text"))
                      .arg(option("nip05", "NIP05", "NIP-05 identifier (e.g. alice@example.com)")))
      .subcommand(args::Command("presence")
                      .about("Get presence status for users")
                      .arg(required("pubkeys", "PUBKEYS", "Comma-separated pubkeys (64-char hex)")))
      .subcommand(args::Command("set-presence")
                      .about("Set your presence status (online/away/offline)")
                      .arg(required("status", "STATUS", "Presence status").possible_values(presence_status_values())))
      .subcommand(
          args::Command("set-status")
              .about("Set your user status (NIP-38 kind:30315 \xE2\x80\x94 the \"status\" line on your profile)")
              .arg(option("text", "TEXT", "Status text (required unless --clear)"))
              .arg(option("emoji", "EMOJI", "Optional emoji shown before the status text"))
              .arg(flag("clear", "Remove your status entirely"))
              .group(args::ArgGroup("text_or_clear").args({"text", "clear"}).required().multiple()));
}

MatchResult<UsersCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") return Get{all(m, "pubkeys"), text(m, "name"), text(m, "owner")};
  if (name == "set-profile") return SetProfile{text(m, "name"), text(m, "avatar"), text(m, "about"), text(m, "nip05")};
  if (name == "presence") return Presence{required_text(m, "pubkeys")};
  if (name == "set-presence") {
    // command() limits the word to presence_status_values(); a word that the parser still does not
    // know would become Online.
    return SetPresence{parse_presence_status(required_text(m, "status")).value_or(PresenceStatus::Online)};
  }
  if (name == "set-status") return SetStatus{text(m, "text"), text(m, "emoji"), m.flag("clear")};
  return unknown_subcommand("users", name);
}

CommandTask dispatch(UsersCmd cmd, VornClient& client, OutputFormat format) {
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get_users(client, std::move(*get), format);
  if (auto* profile = std::get_if<SetProfile>(&cmd)) co_return co_await cmd_set_profile(client, std::move(*profile));
  if (auto* presence = std::get_if<Presence>(&cmd))
    co_return co_await cmd_get_presence(client, std::move(presence->pubkeys));
  if (auto* set = std::get_if<SetPresence>(&cmd)) co_return co_await cmd_set_presence(client, set->status);
  // Whatever no branch above has taken is expected to be SetStatus. A new alternative needs its
  // own branch before this line, or std::get throws.
  co_return co_await cmd_set_status(client, std::move(std::get<SetStatus>(cmd)));
}

// Chooses among three routes: without a name the keys are looked up, a name with an owner is
// looked up among that owner's agents, and a name alone is searched for across profiles.
CommandTask cmd_get_users(const VornClient& client, Get args, OutputFormat format) {
  if (auto checked = check_get_args(args); !checked) co_return std::unexpected(std::move(checked.error()));
  if (!args.name) co_return co_await key_lookup(client, std::move(args.pubkeys), format);
  auto owner = resolve_owner(client, args.owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // The result holds an optional: the line above tests for failure, this one for whether there is
  // an owner at all, hence the double dereference.
  if (*owner) co_return co_await owner_scoped_lookup(client, std::move(**owner), std::move(*args.name), format);
  auto rows = co_await search_by_name(client, *args.name);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  print_rows(formatted(*rows, format, true));
  co_return CommandResult{};
}

CommandTask cmd_set_profile(const VornClient& client, SetProfile args) {
  if (!args.name && !args.avatar && !args.about && !args.nip05)
    co_return std::unexpected(CliError::user("at least one field required (--name, --avatar, --about, --nip05)"));
  const std::string own = client.public_key_hex();
  // Taken before the query, so the time handed to write_successor covers the read as well as the
  // write.
  const auto read_started = SteadyClock::now();
  auto answer = co_await client.query_multi(
      one_filter(Json{{"kinds", Json::array({0})}, {"authors", Json::array({own})}, {"limit", 1}}));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = json::parse(*answer);
  if (!parsed) co_return std::unexpected(CliError::other("failed to parse profile query: " + parsed.error().message()));
  std::optional<Json> current;
  if (parsed->is_array()) {
    // Only the caller's own signed profile is carried forward.
    auto own_events = verified_events(parsed->get<std::vector<Json>>(), own);
    if (!own_events.empty()) current = std::move(own_events.front());
  }
  ProfileWrite write = merged_profile(current, args);
  platform::nostr::UnsignedEvent event;
  event.kind = 0;
  event.content = std::move(write.content);
  event.tags = std::move(write.tags);
  // Checked after the merge, because fields carried over from the current profile count towards
  // the size too.
  if (auto size = sdk::builders::check_content_size(event.content); !size)
    co_return std::unexpected(CliError::other("build_profile failed: " + size.error().message()));
  // Past the current profile even within its second: of two profiles of
  // one second the relay keeps either.
  std::optional<std::int64_t> head_at;
  if (current) {
    const auto it = current->find("created_at");
    // A created_at that is missing or not an integer leaves head_at empty, as if there were no
    // earlier profile to pass.
    if (it != current->end() && it->is_number_integer()) head_at = it->get<std::int64_t>();
  }
  event.created_at = created_at_after(platform::time::now_unix(), head_at);
  // Tells whether a later profile already contains what was asked for. It compares only the given
  // fields, so a change to another field does not count against it. The pairs are captured by
  // value, since the check is moved into write_successor and must not depend on locals here.
  auto holds = [given = given_fields(args)](const platform::nostr::Event& later) {
    const auto content = json::parse(later.content);
    if (!content || !content->is_object()) return false;
    return std::all_of(given.begin(), given.end(), [&](const auto& field) {
      const auto it = content->find(field.first);
      return it != content->end() && it->is_string() && it->template get<std::string>() == field.second;
    });
  };
  // Kind 0 is replaceable by author and kind alone, so there is no d tag to name.
  HeadCheck check{.kind = 0,
                  .d_tag = {},
                  .write = WriteKind::Replace,
                  .holds = std::move(holds),
                  .conflict = std::string(kProfileConflict)};
  auto written = co_await write_successor(client, std::move(event), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_line(client::normalize_write_response(written->answer));
  co_return CommandResult{};
}

CommandTask cmd_get_presence(const VornClient& client, std::string keys_text) {
  const std::vector<std::string> keys = presence_keys(keys_text);
  Json authors = Json::array();
  for (const std::string& key : keys) {
    // One bad key ends the command before any request is sent, so no partial answer is printed.
    if (auto hex = validate::validate_hex64(key); !hex) co_return std::unexpected(std::move(hex.error()));
    authors.push_back(ascii::to_lower(key));
  }
  auto events = co_await query_events(
      client, Json{{"kinds", Json::array({kPresenceKind})}, {"authors", std::move(authors)}, {"limit", keys.size()}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::vector<Json> rows;
  for (const Json& event : *events) rows.push_back(presence_row(event));
  print_rows(rows);
  co_return CommandResult{};
}

// Builds, signs and publishes in turn, and stops at the first step that fails. The update goes out
// as an ephemeral event, a class that relays are not expected to store, so it does not take the
// path of the profile write.
CommandTask cmd_set_presence(const VornClient& client, PresenceStatus status) {
  auto built = sdk::builders::build_presence_update(to_string(status));
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  auto signed_event = client.sign_event(*built);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  auto answer = co_await client.publish_ephemeral_event(std::move(*signed_event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  print_line(client::normalize_write_response(*answer));
  co_return CommandResult{};
}

CommandTask cmd_set_status(const VornClient& client, SetStatus args) {
  // Clearing publishes a status with empty text, which is how NIP-38 removes one. With --clear, a
  // text given alongside is ignored, and so is an emoji.
  const std::string text_value = args.clear ? std::string() : args.text.value_or("");
  std::optional<std::string_view> emoji;
  // This is a view into args.emoji, so args has to stay unmoved until the event is built.
  if (!args.clear && args.emoji) emoji = *args.emoji;
  auto built = sdk::builders::build_user_status(text_value, emoji);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

}  // namespace vorn::cli::commands::users
