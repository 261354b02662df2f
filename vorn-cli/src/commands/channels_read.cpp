// The read side of `channels`: the member channels or the directory, one
// channel's metadata, name search and the member list.

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/commands/channels.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::channels {

namespace {

namespace json = platform::json;
namespace ascii = platform::text::ascii;
using platform::json::OrderedJson;

// Each lookup here is a coroutine that takes the client by reference and its strings and filters
// by value. Values live in the coroutine frame across a suspension, but the client is borrowed, so
// the caller keeps it alive until the task has finished.
template <class T>
using Task = platform::async::awaitable<T>;

// Used by cmd_list_channels when no limit is given; the search takes its limit straight from its
// arguments.
constexpr std::uint32_t kDefaultListLimit = 500;
constexpr std::uint32_t kCanvasKind = 40100;

// The key of a tag: its first element when that is a string.
const std::string* tag_key(const Json& tag) {
  // The order of the tests matters, as tag[0] may only be reached for a non-empty array. The
  // pointer returned refers into the tag, so it is valid only as long as the event is.
  if (!tag.is_array() || tag.empty() || !tag[0].is_string()) return nullptr;
  return tag[0].get_ptr<const std::string*>();
}

// The value of a tag: its second element when that is a string.
std::optional<std::string> tag_value(const Json& tag) {
  // There is no array test here: from_event calls this only after tag_key has accepted the tag.
  // Both ["archived"] and ["name",5] give nullopt.
  if (tag.size() < 2 || !tag[1].is_string()) return std::nullopt;
  return tag[1].get<std::string>();
}

// Accepts one optional sign and then nothing but digits, within the signed 64-bit range. "+60"
// gives 60, while "", "-", "60s" and 9223372036854775808 give nullopt.
std::optional<std::int64_t> parse_ttl(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes a leading minus but no plus, so the sign comes off here and only a minus is
  // put back below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // all_of holds for an empty range, so the separate empty test is what refuses "" and a bare
  // sign. The digit test also stops a second sign: "+-5" would otherwise reach from_chars as "-5".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::is_digit)) return std::nullopt;
  // Read with the sign so that the most negative value still fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Past the digit check, the failure left to catch is a number out of range.
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// A time that is missing, negative, fractional or a string reads as 0, so a row can always be
// built.
std::int64_t created_at_of(const Json& event) {
  const auto it = event.find("created_at");
  if (it == event.end()) return 0;
  // is_number_integer is true of unsigned values too, so they are taken first; the next test then
  // serves integers held as signed, where a negative one falls through to 0.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return 0;
}

// Text that does not parse and JSON that is not an array both give nullopt, apart from an empty
// array, which gives an empty vector.
std::optional<std::vector<Json>> events_of(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed->get<std::vector<Json>>();
}

// The first event of a one-request lookup; an answer that is not an array
// counts as no event.
std::optional<Json> first_event(std::string_view body) {
  // The events are local to this call, so the front one can be moved out once the empty test has
  // shown that it exists.
  auto events = events_of(body);
  if (!events || events->empty()) return std::nullopt;
  return std::move(events->front());
}

// The check of a read command (the message shows the text as typed), then
// the canonical form the filters carry.
Result<std::string> channel_for_filter(std::string_view text) {
  if (auto valid = validate::validate_uuid(text); !valid) return std::unexpected(std::move(valid.error()));
  auto uuid = validate::parse_uuid(text);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  return messages::canonical_channel(*uuid);
}

// Asks by kind alone, with no #d or #p, so it spans the whole directory and not just the user's
// channels.
Json directory_filter(const messages::RelaySelf& relay) {
  return messages::with_relay_author(Json{{"kinds", Json::array({messages::kChannelMetadataKind})}}, relay);
}

// Channel records are the relay's: only those its own key signed count
// (every one when the relay names no key).
Task<Result<std::vector<Json>>> relay_records(const VornClient& client, const messages::RelaySelf& relay, Json filter,
                                              std::uint32_t limit) {
  auto events = co_await client.query_pages(std::move(filter), limit);
  if (!events) co_return std::unexpected(std::move(events.error()));
  std::vector<Json> trusted;
  // The limit went to the query, before this check. Records dropped here are not made up for, so
  // the result can be shorter than the limit.
  for (Json& event : *events) {
    if (messages::is_relay_record(event, relay)) trusted.push_back(std::move(event));
  }
  co_return trusted;
}

// The relay's record of one channel, nullopt when there is none.
Task<Result<std::optional<Json>>> channel_record(const VornClient& client, std::uint32_t kind, std::string channel) {
  // Two layers come back: the Result fails when a request does, and the optional inside it is
  // empty when the channel has no record. Callers test them in that order.
  auto relay = co_await messages::fetch_relay_self(client);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  co_return co_await messages::fetch_channel_record(client, std::move(*relay), kind, std::move(channel));
}

}  // namespace

// Walks the tags in order and lets each known one overwrite what came before, so the last one
// decides even when it has no value: ["d","c1"] followed by ["d"] leaves no id and so no summary.
// extract_channel_metadata goes the other way and lets the first tag decide.
std::optional<ChannelSummary> ChannelSummary::from_event(const Json& event) {
  const auto tags = event.find("tags");
  // find returns end() for a value that is not an object, so the lookup may come before the
  // is_object test.
  if (!event.is_object() || tags == event.end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> id;
  std::optional<std::string> name;
  ChannelSummary summary;
  for (const Json& tag : *tags) {
    const std::string* key = tag_key(tag);
    // A malformed tag is passed over and does not cost the event its summary.
    if (key == nullptr) continue;
    auto value = tag_value(tag);
    if (*key == "d") {
      id = std::move(value);
    } else if (*key == "name") {
      name = std::move(value);
    } else if (*key == "t") {
      summary.channel_type = std::move(value);
    } else if (*key == "public" || *key == "private") {
      // Only the key counts here, so ["public","x"] sets the visibility too. has_flag_tag, which
      // the list filter uses, wants a tag of exactly one element.
      summary.visibility = *key;
    } else if (*key == "archived") {
      // An empty optional never equals "true", so ["archived"] and ["archived","TRUE"] both give
      // false and undo an earlier "true".
      summary.archived = value == "true";
    } else if (*key == "about") {
      summary.about = std::move(value);
    } else if (*key == "topic") {
      summary.topic = std::move(value);
    } else if (*key == "purpose") {
      summary.purpose = std::move(value);
    } else if (*key == "ttl") {
      // A later ttl that cannot be read clears an earlier good one: "60" followed by "60s" ends as
      // null.
      summary.ttl_seconds = value ? parse_ttl(*value) : std::nullopt;
    }
  }
  // Only a missing id or name refuses the event; an empty string in either is kept.
  if (!id || !name) return std::nullopt;
  summary.channel_id = std::move(*id);
  summary.name = std::move(*name);
  return summary;
}

// OrderedJson keeps insertion order, so the order of these statements is the order of the printed
// keys. Absent values are written as null and not left out, which gives every summary the same set
// of keys.
std::string ChannelSummary::to_json() const {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  OrderedJson out = OrderedJson::object();
  out["channel_id"] = channel_id;
  out["name"] = name;
  out["channel_type"] = optional(channel_type);
  out["visibility"] = optional(visibility);
  out["archived"] = archived;
  out["about"] = optional(about);
  out["topic"] = optional(topic);
  out["purpose"] = optional(purpose);
  out["ttl_seconds"] = ttl_seconds ? OrderedJson(*ttl_seconds) : OrderedJson(nullptr);
  return json::dump(out);
}

// The needle must come in lowercased, as only the name is lowered here; one with an ASCII capital
// can never match. An empty needle is found in every name unless exact is set. Matches keep the
// order of the events.
std::vector<ChannelSummary> collect_channel_matches(const std::vector<Json>& events, std::string_view needle,
                                                    bool exact, bool include_archived) {
  std::vector<ChannelSummary> matches;
  for (const Json& event : events) {
    auto summary = ChannelSummary::from_event(event);
    if (!summary || (summary->archived && !include_archived)) continue;
    const std::string name = ascii::to_lower(summary->name);
    // The lowered copy serves the comparison alone; the summary keeps the name as the record
    // spells it.
    if (exact ? name == needle : name.find(needle) != std::string::npos) matches.push_back(std::move(*summary));
  }
  return matches;
}

// Never refuses an event: a missing tag gives an empty string and an odd time gives 0, so a listed
// row can have a blank name where from_event would have skipped the record. The about tag is what
// appears as the description.
Json extract_channel_metadata(const Json& event) {
  return Json{{"channel_id", client::extract_d_tag(event)},
              {"created_at", created_at_of(event)},
              {"description", client::extract_tag_value(event, "about")},
              {"name", client::extract_tag_value(event, "name")}};
}

// A flag is a tag with the word as its sole element, at any position among the tags.
bool has_flag_tag(const Json& event, std::string_view word) {
  const auto tags = event.find("tags");
  if (!event.is_object() || tags == event.end() || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [&](const Json& tag) {
    return tag.is_array() && tag.size() == 1 && tag[0].is_string() && tag[0].get_ref<const std::string&>() == word;
  });
}

// Works in two steps: the member lists that name the client's key in a p tag, then the metadata of
// the channels whose ids those lists carry in their d tag. The limit applies to each step on its
// own.
Task<Result<std::vector<Json>>> fetch_member_channel_events(const VornClient& client, messages::RelaySelf relay,
                                                            std::uint32_t limit) {
  Json members = messages::with_relay_author(
      Json{{"#p", Json::array({client.public_key_hex()})}, {"kinds", Json::array({messages::kChannelMembersKind})}},
      relay);
  auto records = co_await relay_records(client, relay, std::move(members), limit);
  if (!records) co_return std::unexpected(std::move(records.error()));
  Json ids = Json::array();
  for (const Json& record : *records) {
    std::string id = client::extract_d_tag(record);
    // A record without a usable d tag names no channel, and its empty id must not end up in the #d
    // filter below.
    if (!id.empty()) ids.push_back(std::move(id));
  }
  // Being in no channel is an empty answer and not an error, and it spares the second query.
  // cmd_search_channels then goes on to the directory.
  if (ids.empty()) co_return std::vector<Json>{};
  Json metadata = messages::with_relay_author(
      Json{{"#d", std::move(ids)}, {"kinds", Json::array({messages::kChannelMetadataKind})}}, relay);
  co_return co_await relay_records(client, relay, std::move(metadata), limit);
}

CommandTask cmd_list_channels(const VornClient& client, List args, OutputFormat format) {
  // An explicit flag decides first, and all beats member when both are set. With neither, asking
  // for a visibility switches to the directory, and a plain list stays with the member channels.
  const bool member_scope = (args.member || args.all) ? !args.all : !args.visibility.has_value();
  const std::uint32_t limit = args.limit.value_or(kDefaultListLimit);
  // The relay's identity is fetched once and then shared by the filters and the record checks of
  // either branch.
  auto relay = co_await messages::fetch_relay_self(client);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  Result<std::vector<Json>> events;
  if (member_scope) {
    events = co_await fetch_member_channel_events(client, *relay, limit);
  } else {
    events = co_await relay_records(client, *relay, directory_filter(*relay), limit);
  }
  if (!events) co_return std::unexpected(std::move(events.error()));
  Json rows = Json::array();
  for (const Json& event : *events) {
    // The visibility is checked after the fetch, so the limit counts records before this filter
    // and fewer rows may be printed. Anything other than Open is matched as "private".
    if (args.visibility && !has_flag_tag(event, *args.visibility == ChannelVisibility::Open ? "public" : "private")) {
      continue;
    }
    Json row = extract_channel_metadata(event);
    if (format == OutputFormat::Compact) {
      // The full row is dropped after this, so its two values can be moved out.
      rows.push_back(Json{{"channel_id", std::move(row["channel_id"])}, {"name", std::move(row["name"])}});
      continue;
    }
    rows.push_back(std::move(row));
  }
  print_line(json::dump(rows));
  co_return CommandResult{};
}

CommandTask cmd_get_channel(const VornClient& client, std::string channel) {
  auto canonical = channel_for_filter(channel);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto event = co_await channel_record(client, messages::kChannelMetadataKind, std::move(*canonical));
  if (!event) co_return std::unexpected(std::move(event.error()));
  // An unknown channel is an answer and not a failure: the command prints null and succeeds.
  if (!*event) {
    print_line(std::string("null"));
    co_return CommandResult{};
  }
  // The first dereference opens the Result and the second the optional; both were tested above.
  const Json& record = **event;
  Json row = extract_channel_metadata(record);
  const auto pubkey = record.find("pubkey");
  row["pubkey"] = pubkey != record.end() && pubkey->is_string() ? pubkey->get<std::string>() : std::string();
  print_line(json::dump(row));
  co_return CommandResult{};
}

// Searches the member channels first and the directory only when they yield nothing, so one member
// match keeps directory matches out of the answer.
CommandTask cmd_search_channels(const VornClient& client, Search args) {
  // A blank query is refused because an empty needle would match every name. The trimming is for
  // this test only: " design" is searched with its space.
  if (platform::text::trim(args.query).empty()) co_return std::unexpected(CliError::user("--query cannot be empty"));
  // Lowered once here, since collect_channel_matches expects it so.
  const std::string needle = ascii::to_lower(args.query);
  auto relay = co_await messages::fetch_relay_self(client);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  auto members = co_await fetch_member_channel_events(client, *relay, args.limit);
  if (!members) co_return std::unexpected(std::move(members.error()));
  auto matches = collect_channel_matches(*members, needle, args.exact, args.include_archived);
  // Archived channels were already left out, so a query that matches only archived member channels
  // also falls back to the directory, unless they were asked for.
  if (matches.empty()) {
    auto directory = co_await relay_records(client, *relay, directory_filter(*relay), args.limit);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    matches = collect_channel_matches(*directory, needle, args.exact, args.include_archived);
  }
  // Names compare as spelled, so ASCII capitals sort before small letters: "Zoo" precedes "abc".
  // The id breaks ties between channels of the same name.
  std::stable_sort(matches.begin(), matches.end(), [](const ChannelSummary& a, const ChannelSummary& b) {
    return a.name != b.name ? a.name < b.name : a.channel_id < b.channel_id;
  });
  // Joined by hand because each summary is already dumped text with its own key order. No matches
  // print as [].
  std::string line = "[";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) line += ',';
    line += matches[i].to_json();
  }
  line += ']';
  print_line(line);
  co_return CommandResult{};
}

CommandTask cmd_list_channel_members(const VornClient& client, std::string channel) {
  auto canonical = channel_for_filter(channel);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto event = co_await channel_record(client, messages::kChannelMembersKind, std::move(*canonical));
  if (!event) co_return std::unexpected(std::move(event.error()));
  Json rows = Json::array();
  // A channel without a member record prints [], where cmd_get_channel prints null.
  if (*event) {
    for (Json& row : client::extract_p_tags(**event)) rows.push_back(std::move(row));
  }
  print_line(json::dump(rows));
  co_return CommandResult{};
}

// Asks for the canvas kind under the channel's h tag in a single request and shows the first event
// of the answer. The content is printed as raw text, without JSON quoting.
CommandTask cmd_get_canvas(const VornClient& client, std::string channel) {
  auto canonical = channel_for_filter(channel);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  Json filter{{"#h", Json::array({std::move(*canonical)})}, {"kinds", Json::array({kCanvasKind})}};
  std::vector<Json> filters{std::move(filter)};
  auto body = co_await client.query_multi(std::move(filters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  const auto event = first_event(*body);
  // Points into the event above, which has to stay alive until the line is printed. It stays null
  // when there is no event or its content is not a string, and null is then what gets printed.
  const Json* content = nullptr;
  if (event && event->is_object()) {
    const auto it = event->find("content");
    if (it != event->end() && it->is_string()) content = &*it;
  }
  print_line(content != nullptr ? content->get_ref<const std::string&>() : std::string("null"));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::channels
