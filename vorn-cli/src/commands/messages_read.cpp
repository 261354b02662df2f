// Reading messages: a channel's recent messages, the thread that holds one
// message, and search by text or author. The answer to the last request is
// the whole result: ordered, normalised and printed in one line.

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-core/nip10.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands::messages {

namespace {

namespace json = platform::json;
namespace ascii = platform::text::ascii;

// Each pair holds the limit used when the caller gives none and the ceiling for one that is given.
// capped() returns the first as it stands, so a default must not be above its own cap.
constexpr std::uint32_t kGetLimit = 50, kGetCap = 200;
constexpr std::uint32_t kThreadLimit = 100, kThreadCap = 500;
constexpr std::uint32_t kSearchLimit = 20, kSearchCap = 100;
// The limit of the name lookup in resolve_author: a name is matched only against the profiles in
// that one answer.
constexpr std::uint32_t kProfileSearchLimit = 100;
constexpr std::size_t kAmbiguousListed = 5;

Json kinds_of(std::initializer_list<std::uint32_t> kinds) { return Json(std::vector<std::uint32_t>(kinds)); }

// The three lists are not interchangeable: 45001 is listed and searched but absent from
// thread_kinds, and 40003 is asked for only in threads. A thread root of kind 45001 can still be
// returned, through the separate ids filter in cmd_get_thread.
Json get_kinds() { return kinds_of({9, 40002, 40008, 45001, 45003}); }
Json thread_kinds() { return kinds_of({9, 40002, 40003, 40008, 45003}); }
Json search_kinds() { return kinds_of({9, 40002, 45001, 45003}); }

// A given limit is lowered to the cap but not raised. With a fallback of 50 and a cap of 200, 500
// becomes 200, 10 stays 10, 0 stays 0 and no value gives 50.
std::uint32_t capped(std::optional<std::uint32_t> given, std::uint32_t fallback, std::uint32_t cap) {
  return given ? std::min(*given, cap) : fallback;
}

// The sort key for print_events. A missing, non-integer or negative time counts as 0, so such an
// event is kept and sorts as the oldest instead of being dropped.
std::uint64_t created_at_key(const Json& event) {
  if (!event.is_object()) return 0;
  const auto it = event.find("created_at");
  if (it == event.end() || !it->is_number_integer()) return 0;
  // Unsigned values are read first because one above the signed 64-bit range would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The filter is taken by value and moved in with push_back; building the vector from a braced list
// would copy it. The client is held by reference and must outlive the task.
Task<Result<std::string>> query_one(const VornClient& client, Json filter) {
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  co_return co_await client.query_multi(std::move(filters));
}

std::string to_lower_copy(std::string_view text) { return ascii::to_lower(text); }

// The author of a search as 64 lower-case hex: a key as it stands, an npub,
// or the one profile that carries the name.
Task<Result<std::string>> resolve_author(const VornClient& client, std::string author) {
  const std::string trimmed(platform::text::trim(author));
  // Text that passes this test is taken as a key without asking the relay, so it is not tried as a
  // name.
  if (core::is_event_id_hex(trimmed)) {
    platform::held::accept_public_id(trimmed);
    co_return to_lower_copy(trimmed);
  }
  if (trimmed.starts_with("npub1")) {
    // An npub carries a checksum, so a mistyped one normally fails here. That ends the lookup; the
    // text does not fall through to the name search.
    auto key = platform::nostr::PublicKey::from_npub(trimmed);
    if (!key) co_return std::unexpected(CliError::user("invalid npub: " + trimmed));
    platform::held::accept_public_id(key->to_hex());
    co_return key->to_hex();
  }
  Json filter = Json::object();
  filter["kinds"] = Json::array({0});
  filter["limit"] = kProfileSearchLimit;
  // The relay's search only narrows the field; match_profiles_by_name decides which of the
  // returned profiles carry the name.
  filter["search"] = trimmed;
  auto answer = co_await query_one(client, std::move(filter));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<Json> profiles;
  if (auto parsed = json::parse(*answer); parsed && parsed->is_array()) profiles.assign(parsed->begin(), parsed->end());
  const auto matches = match_profiles_by_name(profiles, trimmed);
  if (matches.empty()) {
    co_return std::unexpected(
        CliError::user("no user found with name '" + trimmed + "' \xE2\x80\x94 pass a hex pubkey or npub instead"));
  }
  // Only a single match is accepted. With two or more, the keys are listed for the user to choose
  // from, since a guess could show another person's messages.
  if (matches.size() == 1) co_return matches[0].pubkey;
  std::string list;
  // With 7 matches this writes five labels with their keys, and the line after the loop adds "and
  // 2 more".
  for (std::size_t i = 0; i < std::min(matches.size(), kAmbiguousListed); ++i) {
    if (!list.empty()) list += ", ";
    list += matches[i].label + " (" + matches[i].pubkey + ")";
  }
  if (matches.size() > kAmbiguousListed) {
    list += ", \xE2\x80\xA6 and " + std::to_string(matches.size() - kAmbiguousListed) + " more";
  }
  co_return std::unexpected(
      CliError::user("name '" + trimmed + "' is ambiguous \xE2\x80\x94 matches: " + list + ". Pass a pubkey instead"));
}

}  // namespace

// Pieces that are not plain numbers are skipped without an error, while order and duplicates are
// kept: "9, +45001,x,,7" gives 9, 45001, 7. The result may be empty, and the caller must decide
// what that means.
std::vector<std::uint64_t> parse_kinds_list(std::string_view text) {
  std::vector<std::uint64_t> kinds;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest of the text, so the last piece
    // needs no special case.
    std::string_view piece = platform::text::trim(text.substr(0, comma));
    // from_chars does not accept a leading plus, so one is removed here. A second is not, and
    // "++5" is skipped.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The error test rejects a number too large for 64 bits, and the end test rejects trailing
    // characters, as in "9x". The test for an empty piece must stay ahead of front(), which is
    // undefined on an empty view.
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size() &&
        ascii::is_digit(piece.front())) {
      kinds.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return kinds;
}

// The Json format returns the text untouched. Otherwise the array is parsed again and each event
// is cut down to three keys, in the order it already has.
std::string format_events(std::string_view normalized, OutputFormat format) {
  if (format == OutputFormat::Json) return std::string(normalized);
  auto parsed = json::parse(normalized);
  if (!parsed || !parsed->is_array()) return "[]";
  Json rows = Json::array();
  for (const auto& event : *parsed) {
    Json row = Json::object();
    for (const char* key : {"content", "created_at", "id"}) {
      // An absent key becomes null, so each row has the same three keys. An element that is not an
      // object gives a row of three nulls.
      const auto it = event.is_object() ? event.find(key) : event.end();
      row[key] = event.is_object() && it != event.end() ? *it : Json(nullptr);
    }
    rows.push_back(std::move(row));
  }
  return json::dump(rows);
}

// The shared last step of the three read commands: sort, normalise, format and print. An answer
// that is not a JSON array leaves the key list empty and prints as an empty list.
CommandResult print_events(std::string_view answer, EventOrder order, OutputFormat format) {
  auto parsed = json::parse(answer);
  const bool listed = parsed && parsed->is_array();
  // The order as (time, place in the answer): sorting these keeps events of
  // one time as they came, and leaves the events where they are.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  if (listed) {
    keys.reserve(parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) keys.emplace_back(created_at_key((*parsed)[i]), i);
  }
  // as_received matches neither branch, so the keys stay in the order they were built, which is
  // the order of the answer.
  if (order == EventOrder::oldest_first) {
    std::sort(keys.begin(), keys.end());
  } else if (order == EventOrder::newest_first) {
    // Only the time is reversed; the place still rises. Times 100, 200, 200 at places 0, 1, 2 come
    // out as places 1, 2, 0. Sorting with a plain greater-than on the pairs would also swap the
    // two events of time 200.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
  }
  std::string normalized = "[";
  normalized.reserve(answer.size() + 2);
  for (const auto& key : keys) {
    // The size is 1 while only the opening bracket is there, so no comma goes before the first
    // event.
    if (normalized.size() > 1) normalized += ',';
    client::append_normalized_event(normalized, (*parsed)[key.second]);
  }
  normalized += ']';
  print_line(format_events(normalized, format));
  return {};
}

CommandTask cmd_get_messages(const VornClient& client, Get args, OutputFormat format) {
  // This check must come first: the parse below is dereferenced without a test of its own and
  // relies on the id being valid.
  if (auto valid = validate::validate_uuid(args.channel); !valid) co_return std::unexpected(std::move(valid.error()));
  // Every form of the id is valid; the relay matches the canonical one.
  const std::string channel = canonical_channel(*platform::uuid::Uuid::parse(args.channel));
  Json filter = Json::object();
  filter["#h"] = Json::array({channel});
  filter["kinds"] = get_kinds();
  filter["limit"] = capped(args.limit, kGetLimit, kGetCap);
  // Kinds that are given replace the default list and do not add to it. Text with no usable
  // number, such as "x", leaves the defaults in place.
  if (args.kinds) {
    if (const auto kinds = parse_kinds_list(*args.kinds); !kinds.empty()) filter["kinds"] = kinds;
  }
  if (args.before) filter["until"] = *args.before;
  if (args.since) filter["since"] = *args.since;
  auto answer = co_await query_one(client, std::move(filter));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_events(*answer, EventOrder::oldest_first, format);
}

// Returns the thread's root as hex, after checking that the event lies in the named channel and,
// for a link that names a root, that both roots agree. The link comparison is on exact text.
Result<std::string> resolve_thread_target(const platform::uuid::Uuid& channel, std::string_view id,
                                          const std::optional<std::string>& link_root, const Json& event) {
  auto event_channel = channel_id_from_event(id, event);
  if (!event_channel) return std::unexpected(std::move(event_channel.error()));
  if (*event_channel != channel) {
    return std::unexpected(
        CliError::user("event " + std::string(id) + " does not belong to channel " + canonical_channel(channel)));
  }
  auto thread = thread_ref_from_event(id, event);
  if (!thread) return std::unexpected(std::move(thread.error()));
  std::string root = sdk::builders::event_id_hex(thread->root);
  if (link_root && *link_root != root) {
    return std::unexpected(CliError::user("Vorn message link thread root does not match the selected message"));
  }
  return root;
}

CommandTask cmd_get_thread(const VornClient& client, Thread args, OutputFormat format) {
  std::string channel_text;
  std::string event_id;
  std::optional<std::string> link_root;
  // A link wins: when it is present, --channel and --event are not read. Without it both of them
  // are needed.
  if (args.link) {
    auto link = links::parse_message_link(*args.link);
    if (!link) co_return std::unexpected(std::move(link.error()));
    channel_text = link->channel;
    event_id = link->id;
    link_root = link->thread;
    // The link's ids are public once it parses.
    if (link_root) platform::held::accept_public_id(*link_root);
  } else if (args.channel && args.event) {
    channel_text = *args.channel;
    event_id = *args.event;
  } else {
    co_return std::unexpected(CliError::user("messages thread requires either --link or both --channel and --event"));
  }
  auto channel = validate::parse_uuid(channel_text);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  if (auto hex = validate::validate_hex64(event_id); !hex) co_return std::unexpected(std::move(hex.error()));
  // The id may be that of a message inside the thread, so the event is fetched first and its own
  // thread reference gives the root to query by.
  auto target = co_await fetch_event(client, event_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto root = resolve_thread_target(*channel, event_id, link_root, *target);
  if (!root) co_return std::unexpected(std::move(root.error()));

  const std::string canonical = canonical_channel(*channel);
  Json replies = Json::object();
  replies["#e"] = Json::array({*root});
  replies["#h"] = Json::array({canonical});
  replies["kinds"] = thread_kinds();
  replies["limit"] = capped(args.limit, kThreadLimit, kThreadCap);
  if (args.depth_limit) replies["depth_limit"] = *args.depth_limit;
  // The "#e" filter finds events that refer to the root, which does not include the root itself,
  // so the root is asked for by id. This filter sets no kinds, and its limit is separate from the
  // one on replies.
  Json root_filter = Json::object();
  root_filter["#h"] = Json::array({canonical});
  root_filter["ids"] = Json::array({*root});
  root_filter["limit"] = 1;
  std::vector<Json> filters;
  filters.push_back(std::move(replies));
  filters.push_back(std::move(root_filter));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_events(*answer, EventOrder::oldest_first, format);
}

CommandTask cmd_search(const VornClient& client, Search args, OutputFormat format) {
  const std::uint32_t limit = capped(args.limit, kSearchLimit, kSearchCap);
  // Refused before a request is made. --since only narrows a search and does not count as one.
  if (!args.query && !args.author) {
    co_return std::unexpected(CliError::user("at least one of --query or --author is required"));
  }
  std::optional<std::string> author;
  if (args.author) {
    auto resolved = co_await resolve_author(client, *args.author);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    author = std::move(*resolved);
  }
  Json filter = Json::object();
  filter["kinds"] = search_kinds();
  filter["limit"] = limit;
  // Conditions within one Nostr filter must all hold, so text and author together find only that
  // author's matching messages.
  if (args.query) filter["search"] = *args.query;
  if (author) filter["authors"] = Json::array({*author});
  if (args.since) filter["since"] = *args.since;
  auto answer = co_await query_one(client, std::move(filter));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // With a text query the order of the relay's answer is kept, even if an author is given too. A
  // search by author alone is sorted by time.
  co_return print_events(*answer, args.query ? EventOrder::as_received : EventOrder::newest_first, format);
}

}  // namespace vorn::cli::commands::messages
