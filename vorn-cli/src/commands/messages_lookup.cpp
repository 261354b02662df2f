/*
 * Turns relay answers into the few facts the message commands need. Each request builds a JSON
 * filter, awaits the client and parses the answer's text; plain functions then read the event's
 * tags or content, so those can be used without a relay. Channel records take a stricter path: the
 * caller first gets the relay's key with fetch_relay_self and passes it in, and
 * query_relay_records uses it both to narrow the filter and to check what comes back. Nothing is
 * kept between calls. Failures travel as the error of a Result, while an answer of the wrong shape
 * becomes an empty optional inside it.
 */
#include "vorn-cli/src/commands/messages_lookup.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-core/nip10.hpp"

namespace vorn::cli::commands::messages {

namespace {

namespace json = platform::json;
namespace ascii = platform::text::ascii;

// The pointer leads into `event`, so it is good only while that event lives unchanged. One nullptr
// covers an event that is no object, has no "tags", or has "tags" of another type.
const Json* tags_of(const Json& event) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find("tags");
  if (it == event.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The tag's elements as texts; an element that is not a string becomes "".
platform::nostr::Tag tag_texts(const Json& tag) {
  platform::nostr::Tag out;
  out.reserve(tag.size());
  // The empty text keeps later elements in place: ["e",1,"","root"] still has its marker at index
  // 3.
  for (const auto& element : tag) out.push_back(element.is_string() ? element.get<std::string>() : std::string());
  return out;
}

}  // namespace

// ---- events -------------------------------------------------------------

Task<Result<Json>> fetch_event(const VornClient& client, std::string id) {
  Json filter = Json::object();
  // Relays match ids as the lower-case hex they store; an id typed in
  // capitals would otherwise never be found.
  filter["ids"] = Json::array({ascii::to_lower(id)});
  // One event is enough for an id, and only the first element is read below even if the relay
  // sends more.
  filter["limit"] = 1;
  auto answer = co_await client.query(std::move(filter));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = json::parse(*answer);
  if (!parsed)
    co_return std::unexpected(CliError::other("failed to parse query response: " + parsed.error().message()));
  // Valid JSON of another shape, such as {}, falls through to NotFound just as [] does.
  if (parsed->is_array() && !parsed->empty()) co_return Json((*parsed)[0]);
  co_return std::unexpected(CliError::not_found("event " + id + " not found"));
}

// `client` is held by reference across the await, so it must outlive the returned task; `filter`
// is owned by the coroutine.
Task<Result<std::optional<std::vector<Json>>>> query_events(const VornClient& client, Json filter) {
  auto answer = co_await client.query(std::move(filter));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = json::parse(*answer);
  // Text that does not parse and JSON that is no array look the same to the caller. The outer
  // Result is an error only when the request itself failed.
  if (!parsed || !parsed->is_array()) co_return std::optional<std::vector<Json>>();
  std::vector<Json> events;
  events.reserve(parsed->size());
  for (auto& event : *parsed) events.push_back(std::move(event));
  co_return std::optional<std::vector<Json>>(std::move(events));
}

Task<std::optional<std::vector<Json>>> fetch_events(const VornClient& client, Json filter) {
  auto events = co_await query_events(client, std::move(filter));
  if (!events) co_return std::nullopt;
  // Moves out the inner optional, so an answer that was already nullopt stays nullopt.
  co_return std::move(*events);
}

Result<ThreadRef> thread_ref_from_event(std::string_view id, const Json& event) {
  auto parent = validate::parse_event_id(id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // Starts as a thread of its own, with the event as both parent and root. The early returns below
  // rely on this and change nothing.
  ThreadRef thread{*parent, *parent};
  const Json* tags = tags_of(event);
  if (tags == nullptr) return thread;
  std::vector<platform::nostr::Tag> texts;
  for (const auto& tag : *tags) {
    // Entries that are not arrays are dropped here, so the marker parser sees only lists of texts.
    if (tag.is_array()) texts.push_back(tag_texts(tag));
  }
  const auto markers = core::parse_thread_markers(texts).resolve();
  // `first` is the root's id as text. With a lone "reply" marker naming X, it is X, so X becomes
  // the root.
  if (!markers || markers->first == id) return thread;
  auto root = validate::parse_event_id(markers->first);
  if (!root) return std::unexpected(std::move(root.error()));
  thread.root = *root;
  return thread;
}

Task<Result<ThreadRef>> resolve_thread_ref(const VornClient& client, std::string id) {
  auto event = co_await fetch_event(client, id);
  // A missing event stops here, so a reply is not built on an id the relay could not supply.
  if (!event) co_return std::unexpected(std::move(event.error()));
  co_return thread_ref_from_event(id, *event);
}

Task<Result<ThreadRef>> resolve_thread_ref_in_channel(const VornClient& client, std::string id,
                                                      platform::uuid::Uuid channel) {
  auto event = co_await fetch_event(client, id);
  if (!event) co_return std::unexpected(std::move(event.error()));
  // The channel is checked before the thread is read. An event with no usable "h" tag is refused
  // too, with the error from channel_id_from_event.
  auto event_channel = channel_id_from_event(id, *event);
  if (!event_channel) co_return std::unexpected(std::move(event_channel.error()));
  // Compares parsed UUIDs, not texts, so a tag written in capitals still matches.
  if (*event_channel != channel) {
    co_return std::unexpected(
        CliError::user("event " + id + " does not belong to channel " + canonical_channel(channel)));
  }
  co_return thread_ref_from_event(id, *event);
}

Result<platform::uuid::Uuid> channel_id_from_event(std::string_view id, const Json& event) {
  const Json* tags = tags_of(event);
  if (tags == nullptr) return std::unexpected(CliError::other("event missing 'tags' field"));
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty() || tag[0] != "h") continue;
    // The first "h" tag decides. If it has no text value the search ends, and a good one after it
    // is not tried: [["h"],["h",uuid]] gives the "no h-tag" error.
    if (tag.size() < 2 || !tag[1].is_string()) break;
    const auto& value = tag[1].get_ref<const std::string&>();
    auto uuid = platform::uuid::Uuid::parse(value);
    if (!uuid) return std::unexpected(CliError::other("event h-tag is not a valid UUID: " + value));
    return *uuid;
  }
  return std::unexpected(
      CliError::other("event " + std::string(id) + " has no h-tag \xE2\x80\x94 cannot determine channel"));
}

Task<Result<platform::uuid::Uuid>> resolve_channel_id(const VornClient& client, std::string id) {
  auto event = co_await fetch_event(client, id);
  if (!event) co_return std::unexpected(std::move(event.error()));
  co_return channel_id_from_event(id, *event);
}

std::string canonical_channel(const platform::uuid::Uuid& channel) { return channel.to_string(); }

// ---- the relay's own key and records ------------------------------------

Result<std::string> normalize_relay_self_hex(std::string_view text) {
  // Both tests are needed: 63 hex digits fail on length, and 64 characters with a "g" among them
  // fail on content.
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), ascii::is_hex_digit))
    return std::unexpected(CliError::other("relay 'self' field is not a valid 64-hex pubkey: " + std::string(text)));
  // is_signed_by compares keys as plain text, so a key left in capitals would not match the
  // lower-case author of a genuine record.
  return ascii::to_lower(text);
}

namespace {

// The key of the information document; none when it has no text "self".
Task<Result<RelaySelf>> read_relay_self(const VornClient& client, InfoRequestErrors request_errors) {
  auto body = co_await client.get_public("/");
  if (!body) {
    if (request_errors == InfoRequestErrors::keep) co_return std::unexpected(std::move(body.error()));
    co_return std::unexpected(CliError::other("failed to fetch relay info document: " + body.error().message()));
  }
  auto document = json::parse(*body);
  if (!document)
    co_return std::unexpected(CliError::other("relay info document is not valid JSON: " + document.error().message()));
  // For a document that is no object this is only a placeholder; the next test checks is_object
  // first and does not look at it.
  const auto self = document->is_object() ? document->find("self") : document->end();
  // No "self", or one that is not a text, means the relay names no key. A text that is not a key
  // is an error instead: {"self":5} gives none, {"self":"abc"} fails.
  if (!document->is_object() || self == document->end() || !self->is_string()) co_return RelaySelf();
  auto key = normalize_relay_self_hex(self->get_ref<const std::string&>());
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return RelaySelf(std::move(*key));
}

}  // namespace

Task<Result<std::string>> fetch_relay_self_key(const VornClient& client, InfoRequestErrors request_errors) {
  auto self = co_await read_relay_self(client, request_errors);
  if (!self) co_return std::unexpected(std::move(self.error()));
  // Here an absent key is an error, unlike in fetch_relay_self, because the caller asked for the
  // key itself.
  if (!*self) co_return std::unexpected(CliError::other("relay info document missing 'self' field"));
  co_return std::move(**self);
}

Task<Result<RelaySelf>> fetch_relay_self(const VornClient& client) {
  // A failed request must stay an error. Turned into an empty key, it would make is_relay_record
  // accept events from any author.
  co_return co_await read_relay_self(client, InfoRequestErrors::keep);
}

bool is_signed_by(const Json& event, std::string_view pubkey_hex) {
  // The cheap text comparison comes first, so events by other authors are dropped without parsing
  // them or checking a signature.
  if (json::text_or(event, "pubkey") != pubkey_hex) return false;
  const auto parsed = platform::nostr::event_from_json(event);
  // The author is compared again on the parsed event, since that is the object whose signature is
  // verified.
  return parsed && parsed->pubkey == pubkey_hex && platform::nostr::verify(*parsed).has_value();
}

bool is_relay_record(const Json& event, const RelaySelf& relay) { return !relay || is_signed_by(event, *relay); }

Json with_relay_author(Json filter, const RelaySelf& relay) {
  // Replaces any "authors" the caller had put in the filter.
  if (relay) filter["authors"] = Json::array({*relay});
  return filter;
}

Task<Result<std::optional<std::vector<Json>>>> query_relay_records(const VornClient& client, RelaySelf relay,
                                                                   Json filter) {
  // "authors" only asks the relay to narrow its answer; the loop below still checks every event.
  // `relay` is not moved here because that loop needs it.
  auto events = co_await query_events(client, with_relay_author(std::move(filter), relay));
  if (!events || !*events) co_return events;
  std::vector<Json> trusted;
  for (auto& event : **events) {
    // Moving an event out leaves its slot in the old vector, so the size of that vector still
    // tells whether the relay sent anything. An answer [forged, genuine] gives [genuine], [forged]
    // gives nullopt, and [] gives an empty list.
    if (is_relay_record(event, relay)) trusted.push_back(std::move(event));
  }
  // Records that claim to be the relay's but are not: refuse to guess.
  if (trusted.empty() && !(*events)->empty()) co_return std::optional<std::vector<Json>>();
  co_return std::optional<std::vector<Json>>(std::move(trusted));
}

Task<Result<std::optional<Json>>> fetch_channel_record(const VornClient& client, RelaySelf relay, std::uint32_t kind,
                                                       std::string channel) {
  Json filter = Json::object();
  filter["#d"] = Json::array({std::string(channel)});
  filter["kinds"] = Json::array({kind});
  filter["limit"] = 1;
  auto events = co_await query_relay_records(client, std::move(relay), std::move(filter));
  if (!events) co_return std::unexpected(std::move(events.error()));
  // An unusable answer and an empty one both become "no record"; only a failed request stays an
  // error.
  if (!*events || (*events)->empty()) co_return std::optional<Json>();
  co_return std::optional<Json>(std::move((**events)[0]));
}

// ---- channels and profiles ----------------------------------------------

std::vector<std::string> parse_member_pubkeys(const Json& event) {
  std::vector<std::string> keys;
  const Json* tags = tags_of(event);
  if (tags == nullptr) return keys;
  for (const auto& tag : *tags) {
    // A malformed tag is skipped by itself, so the other members are still found.
    if (!tag.is_array() || tag.size() < 2 || tag[0] != "p" || !tag[1].is_string()) continue;
    const auto& text = tag[1].get_ref<const std::string&>();
    if (text.size() != 64) continue;
    // Writing the key back from its parsed form makes the spelling uniform, whatever case the tag
    // used.
    if (auto key = platform::nostr::PublicKey::from_hex(text)) keys.push_back(key->to_hex());
  }
  return keys;
}

std::optional<std::string> channel_type_from_event(const Json& event) {
  const Json* tags = tags_of(event);
  if (tags == nullptr) return std::nullopt;
  for (const auto& tag : *tags) {
    // Unlike the search for "h", this passes over a "t" tag without a text value and goes on to
    // the next.
    if (tag.is_array() && tag.size() >= 2 && tag[0] == "t" && tag[1].is_string()) return tag[1].get<std::string>();
  }
  return std::nullopt;
}

Task<Result<std::optional<std::vector<std::string>>>> load_channel_members(const VornClient& client, RelaySelf relay,
                                                                           std::string channel) {
  auto record = co_await fetch_channel_record(client, std::move(relay), kChannelMembersKind, channel);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return std::optional<std::vector<std::string>>();
  // A record without usable "p" tags gives an empty list, which differs from nullopt, where there
  // is no record.
  co_return std::optional<std::vector<std::string>>(parse_member_pubkeys(**record));
}

Task<std::optional<std::vector<std::string>>> fetch_channel_members(const VornClient& client, RelaySelf relay,
                                                                    std::string channel) {
  auto members = co_await load_channel_members(client, std::move(relay), channel);
  // Callers of this form cannot tell a failed request from a channel without a record;
  // load_channel_members keeps the two apart.
  if (!members) co_return std::nullopt;
  co_return std::move(*members);
}

bool read_profile(const Json& event, std::string& pubkey, Json& body) {
  if (!event.is_object()) return false;
  const auto author = event.find("pubkey");
  const auto content = event.find("content");
  // The kind is not checked here; callers must pass profile events.
  if (author == event.end() || !author->is_string() || content == event.end() || !content->is_string()) return false;
  auto parsed = json::parse(content->get_ref<const std::string&>());
  if (!parsed) return false;
  // The outputs are written only after every check has passed, so on false the caller's variables
  // are untouched.
  pubkey = author->get<std::string>();
  body = std::move(*parsed);
  return true;
}

std::vector<ProfileMatch> match_profiles_by_name(const std::vector<Json>& profiles, std::string_view name) {
  const std::string target = ascii::to_lower(name);
  std::vector<ProfileMatch> matches;
  for (const auto& event : profiles) {
    std::string pubkey;
    Json body;
    if (!read_profile(event, pubkey, body)) continue;
    const std::string display_name = json::text_or(body, "display_name");
    const std::string plain_name = json::text_or(body, "name");
    // Either name may match, and the whole name must be equal, not just a part of it.
    if (ascii::to_lower(display_name) != target && ascii::to_lower(plain_name) != target) continue;
    // The label prefers the display name even when the plain name matched, so it can differ from
    // the text searched for.
    matches.push_back({std::move(pubkey), display_name.empty() ? plain_name : display_name});
  }
  // std::unique drops only neighbours that are equal, so the order must cover both fields. One key
  // with two different labels stays as two matches.
  std::sort(matches.begin(), matches.end(), [](const ProfileMatch& a, const ProfileMatch& b) {
    return a.pubkey != b.pubkey ? a.pubkey < b.pubkey : a.label < b.label;
  });
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  return matches;
}

}  // namespace vorn::cli::commands::messages
