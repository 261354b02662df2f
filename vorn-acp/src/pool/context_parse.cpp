/*
 * Shapes the JSON filters sent to a relay and turns the answers into channel details, prompt
 * sections, conversation context and profiles. Filters and parsers come in pairs that must agree:
 * the thread filters ask for one reply more than the limit so the thread parser can see that
 * something was cut, while the direct-message filter asks for the exact limit and its parser
 * treats a full answer as cut. A parser hands back an empty optional when an answer holds nothing
 * it can use. Parsed contexts can then be reduced by the ids already delivered, and their authors
 * join the batch's keys for a profile lookup. No state is kept here between calls.
 */
#include "vorn-acp/src/pool/context_parse.hpp"

#include <algorithm>
#include <limits>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/relay/state.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp {

namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
namespace text = platform::text;
namespace ascii = platform::text::ascii;
using platform::json::Json;
using platform::json::text_member;

namespace {

constexpr std::string_view kContextParseLogTarget = "vorn_acp::context";

// NIP-01 filter fields such as "authors" and "#h" take a list even for a single value.
Json one(std::string_view value) { return Json::array({std::string(value)}); }
Json both_message_kinds() { return Json::array({kChannelMessageKind, kThreadReplyKind}); }

// Without the saturation, 4294967295 + 1 would wrap to 0 and the filter would ask for no stored
// events at all.
std::uint32_t plus_one_saturating(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The sort key of a context message: a non-negative integer "created_at",
// else 0.
std::uint64_t sort_key(const Json& event) { return json::unsigned_member(event, "created_at").value_or(0); }

// The value of the event's first "h" tag, when the event verifies.
std::optional<std::string> first_h_tag_of(const nostr::Event& event) {
  for (const auto& tag : event.tags) {
    // The first "h" tag decides alone: for tags ["h"], ["h","x"] the result is empty, and the
    // second tag is not consulted.
    if (!tag.empty() && tag[0] == "h") return tag.size() > 1 ? std::optional<std::string>(tag[1]) : std::nullopt;
  }
  return std::nullopt;
}

// A ContextMessage carries its time as text, which does not sort as a number, so the raw timestamp
// travels beside it until the order is settled.
struct Keyed {
  ContextMessage message;
  std::uint64_t key = 0;
};

// The sort is stable, so messages with the same second keep the order of the answer. A message
// without a usable timestamp has key 0 and lands at the front.
void sort_oldest_first(std::vector<Keyed>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
}

// Mentions may arrive padded or in capitals; bringing them to one spelling lets the same key
// collapse into one set entry.
std::string lower_hex_key(std::string_view key) { return ascii::to_lower(text::trim(key)); }

// Expects text that lower_hex_key has already trimmed. Placeholder authors such as "unknown" fail
// here and never reach the profile filter.
bool is_key_text(std::string_view key) { return platform::encoding::is_hex(key, 64); }

}  // namespace

// ---- filters ----

Json channel_info_filter(const Uuid& channel) {
  Json f = Json::object();
  // Kind 39000 lies in the addressable range, where the "d" tag identifies the event; the message
  // and canvas filters match the channel by "h" instead.
  f["kinds"] = Json::array({kChannelMetadataEventKind});
  f["#d"] = one(channel.to_string());
  return f;
}

Json huddle_instructions_filter(const Uuid& channel, std::string_view owner_hex) {
  Json f = Json::object();
  f["kinds"] = Json::array({kHuddleInstructionsKind});
  f["authors"] = one(owner_hex);
  f["#h"] = one(channel.to_string());
  // Relays return the newest events first, so a limit of 1 asks for the latest instructions. The
  // parser checks author, kind and channel again on what comes back.
  f["limit"] = 1;
  return f;
}

Json canvas_filter(const Uuid& channel) {
  Json f = Json::object();
  f["kinds"] = Json::array({kCanvasKind});
  f["#h"] = one(channel.to_string());
  f["limit"] = 1;
  return f;
}

Json dm_context_filter(const Uuid& channel, std::uint32_t limit) {
  Json f = Json::object();
  // The limit goes out unchanged, unlike in the thread filters. The parser therefore cannot tell
  // an exactly full answer from a cut one and counts it as cut.
  f["kinds"] = both_message_kinds();
  f["#h"] = one(channel.to_string());
  f["limit"] = limit;
  return f;
}

// Returns three filters in a fixed order: root, replies, own replies. The third keeps the agent's
// latest reply reachable even when newer messages by others fill the second. One reply can match
// both, so the parser removes duplicates.
Json thread_context_filters(const Uuid& channel, std::string_view root, std::uint32_t limit,
                            std::string_view own_pubkey_hex) {
  Json root_filter = Json::object();
  root_filter["ids"] = one(root);
  // A root of another channel or of a direct conversation stays out.
  root_filter["#h"] = one(channel.to_string());
  Json replies = Json::object();
  replies["kinds"] = both_message_kinds();
  replies["#e"] = one(root);
  replies["#h"] = one(channel.to_string());
  // With a limit of 10 this asks for 11: an eleventh reply proves that the thread is longer than
  // what will be shown.
  replies["limit"] = plus_one_saturating(limit);
  // The copy has to be taken before replies is moved into the result; it shares kinds, root,
  // channel and limit and differs only by author.
  Json own = replies;
  own["authors"] = one(own_pubkey_hex);
  return Json::array({std::move(root_filter), std::move(replies), std::move(own)});
}

Json thread_count_filter(const Uuid& channel, std::string_view root) {
  Json f = Json::object();
  f["kinds"] = both_message_kinds();
  // Matches events that point at the root. The root cannot carry its own id in a tag, so it is not
  // part of the count.
  f["#e"] = one(root);
  f["#h"] = one(channel.to_string());
  f["limit"] = 0;
  return f;
}

Json profiles_filter(const std::vector<std::string>& pubkeys) {
  Json f = Json::object();
  f["kinds"] = Json::array({kProfileKind});
  // Relays compare authors as lowercase hex, the form collect_prompt_pubkeys produces. An empty
  // list stays in the filter as an empty array.
  f["authors"] = pubkeys;
  return f;
}

// ---- answers ----

std::optional<PromptChannelInfo> channel_info_from_query_response(const Json& answer) {
  // Only the first event is read. The emptiness test must precede answer[0], which has no bounds
  // check on a const array.
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return std::nullopt;
  const auto tags = answer[0].find("tags");
  if (tags == answer[0].end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> name;
  std::optional<std::string> about;
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
    const auto& key = tag[0].get_ref<const std::string&>();
    if (key != "name" && key != "about") continue;
    // Starts empty for each tag, so assigning it also clears an earlier value: "a" followed by a
    // tag with the number 7 leaves no name.
    std::optional<std::string> value;
    if (tag.size() > 1 && tag[1].is_string()) value = tag[1].get<std::string>();
    (key == "name" ? name : about) = std::move(value);
  }
  PromptChannelInfo info;
  // The fallback covers a missing name only; a name given as empty text stays empty. A blank
  // "about", by contrast, is left unset below.
  info.name = name.value_or("unknown");
  info.channel_type = relay::channel_type_from_tags(*tags);
  if (about) {
    const auto trimmed = text::trim(*about);
    if (!trimmed.empty()) info.about = std::string(trimmed);
  }
  return info;
}

std::optional<std::string> huddle_instructions_from_query_response(const Json* first, std::string_view channel,
                                                                   std::string_view owner_hex) {
  if (first == nullptr) return std::nullopt;
  auto event = nostr::event_from_json(*first);
  // Verification comes before any field is relied on, because it ties the author, kind, tags and
  // content to the signature.
  if (!event || !nostr::verify_remembered(*event)) return std::nullopt;
  if (event->pubkey != owner_hex || event->kind != kHuddleInstructionsKind) return std::nullopt;
  // An event without an "h" value gives an empty optional, which never equals the channel, so it
  // is refused as well.
  if (first_h_tag_of(*event) != channel) return std::nullopt;
  const auto body = text::trim(event->content);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

// Runs its checks in a fixed order and stops at the first failure, so one refusal writes one log
// record. The section carries the revision, its time and a command to fetch the text, not the
// canvas text itself.
std::optional<std::string> canvas_section_from_query_response(const Json* first, std::string_view channel) {
  if (first == nullptr) return std::nullopt;
  const std::string channel_text(channel);
  // The wire form keeps created_at in a signed 64-bit field: a larger value
  // is told apart before the event is read.
  if (first->is_object()) {
    const auto at = first->find("created_at");
    // 9223372036854775807 still passes and 9223372036854775808 is refused. Negative or non-numeric
    // values skip this test and are left to event_from_json.
    if (at != first->end() && at->is_number_unsigned() &&
        at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      log::warn(kContextParseLogTarget, "canvas event created_at overflows i64 — emitting no section",
                {{"channel", channel_text}});
      return std::nullopt;
    }
  }
  auto event = nostr::event_from_json(*first);
  if (!event) {
    log::warn(kContextParseLogTarget, "canvas query returned a malformed event — emitting no section",
              {{"channel", channel_text}, {"err", event.error().message()}});
    return std::nullopt;
  }
  if (auto verified = nostr::verify_remembered(*event); !verified) {
    log::warn(kContextParseLogTarget, "canvas event failed signature verification — emitting no section",
              {{"channel", channel_text}, {"err", verified.error().message()}});
    return std::nullopt;
  }
  if (event->kind != kCanvasKind) {
    log::warn(kContextParseLogTarget, "canvas event has unexpected kind — emitting no section",
              {{"channel", channel_text}, {"kind", static_cast<std::uint64_t>(event->kind)}});
    return std::nullopt;
  }
  if (first_h_tag_of(*event) != channel) {
    log::warn(kContextParseLogTarget, "canvas event is missing expected h-tag — emitting no section",
              {{"channel", channel_text}});
    return std::nullopt;
  }
  // A blank canvas is an ordinary state rather than a bad event, hence debug and not warn.
  if (text::trim(event->content).empty()) {
    log::debug(kContextParseLogTarget, "latest canvas event has blank content — emitting no section",
               {{"channel", channel_text}});
    return std::nullopt;
  }
  // Has to come before format_rfc3339 below: a timestamp can fit in 64 bits and still lie outside
  // the dates that can be written.
  if (!platform::time::is_representable(event->created_at)) {
    log::warn(kContextParseLogTarget, "canvas event has out-of-range created_at — emitting no section",
              {{"channel", channel_text}, {"ts_secs", event->created_at}});
    return std::nullopt;
  }
  log::info(kContextParseLogTarget, "injected channel canvas metadata section into system prompt",
            {{"channel", channel_text}, {"event_id", event->id}});
  return render_canvas_section(event->id, platform::time::format_rfc3339(event->created_at, platform::time::kSecondsZ),
                               channel);
}

std::string render_canvas_section(std::string_view event_id, std::string_view last_modified, std::string_view channel) {
  std::string body = "Canvas revision (event ID): " + std::string(event_id) +
                     "\nLast modified: " + std::string(last_modified) +
                     "\nFetch current content with: vorn canvas get --channel " + std::string(channel);
  return semantic_section(section::kChannelCanvas, body);
}

std::optional<ConversationContext> parse_nostr_dm_response(const Json& answer, std::uint32_t limit) {
  if (!answer.is_array()) return std::nullopt;
  std::vector<Keyed> items;
  for (const auto& e : answer) {
    auto m = json_to_context_message(e);
    if (!m) continue;
    // The key is read from the raw event, since the message itself holds only the text form of the
    // time.
    items.push_back(Keyed{std::move(*m), sort_key(e)});
  }
  if (items.empty()) return std::nullopt;
  sort_oldest_first(items);
  ConversationContext c;
  c.kind = ConversationContext::Kind::Conversation;
  // With a limit of 20, twenty messages give truncated and a total of 21, the extra one standing
  // for "at least one more"; nineteen give a total of 19.
  c.truncated = items.size() >= limit;
  c.total = items.size() + (c.truncated ? 1 : 0);
  for (auto& item : items) c.messages.push_back(std::move(item.message));
  return c;
}

// Splits the answer into root and distinct replies, keeps the newest replies up to the limit, and
// makes sure the agent's own latest reply is among them. With limit 3 and replies at times 50, 40,
// 30, 20 (own) and 10, the kept set 50, 40, 30 becomes 20, 40, 50 behind the root, and the total
// is 6.
std::optional<ConversationContext> parse_nostr_thread_response_with_meta(const Json& answer, std::string_view root,
                                                                         std::uint32_t limit,
                                                                         std::string_view own_pubkey_hex,
                                                                         std::string_view channel) {
  if (!answer.is_array()) return std::nullopt;
  const std::string own = ascii::to_lower(own_pubkey_hex);
  std::optional<ContextMessage> root_message;
  std::vector<Keyed> replies;
  std::vector<bool> own_marks;
  std::set<std::string> seen;
  for (const auto& e : answer) {
    auto m = json_to_context_message(e);
    if (!m) continue;
    if (m->id == root) {
      // A root of another channel is dropped here and does not fall through to the replies.
      if (first_h_tag(e) != channel) continue;
      root_message = std::move(*m);
      continue;
    }
    // The replies filter and the own-replies filter can both return the same event; counting it
    // twice would raise the total and could report a cut that never happened.
    if (!seen.insert(m->id).second) continue;
    const auto author = text_member(e, "pubkey");
    // own_marks runs parallel to replies, so both must grow together and be read before replies is
    // sorted.
    own_marks.push_back(author && ascii::to_lower(*author) == own);
    replies.push_back(Keyed{std::move(*m), sort_key(e)});
  }
  std::optional<Keyed> own_latest;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // On equal timestamps the reply that comes later in the answer wins.
    if (own_marks[i] && (!own_latest || replies[i].key >= own_latest->key)) own_latest = replies[i];
  }
  // Taken before the resize, because the total below reports what was received, not what was kept.
  const std::size_t count = replies.size();
  const bool truncated = count > limit;
  if (truncated) {
    std::stable_sort(replies.begin(), replies.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    replies.resize(limit);
  }
  if (own_latest && std::none_of(replies.begin(), replies.end(),
                                 [&](const Keyed& r) { return r.message.id == own_latest->message.id; })) {
    // Puts the oldest kept reply at the front, where it gives up its place to the agent's own, so
    // the number of replies stays at the limit. With a limit of 0 there is no place to give and
    // the own reply stays out.
    sort_oldest_first(replies);
    if (!replies.empty()) replies.front() = *own_latest;
  }
  // Still needed when no replacement took place, since the replies are then in newest-first or
  // answer order.
  sort_oldest_first(replies);
  ConversationContext c;
  c.kind = ConversationContext::Kind::Thread;
  c.root_included = root_message.has_value();
  // The root leads whatever its timestamp says; only the replies are ordered by time.
  if (root_message) c.messages.push_back(std::move(*root_message));
  for (auto& r : replies) c.messages.push_back(std::move(r.message));
  if (c.messages.empty()) return std::nullopt;
  c.truncated = truncated;
  // After a cut this is a lower bound, because the relay was asked for no more than limit + 1
  // replies per filter.
  c.total = truncated ? count + (c.root_included ? 1 : 0) : c.messages.size();
  return c;
}

std::set<std::string> conversation_context_event_ids(const std::optional<ConversationContext>& context) {
  std::set<std::string> ids;
  if (!context) return ids;
  for (const auto& m : context->messages) {
    // Messages without an id cannot be recognised later, so they are not recorded.
    if (!m.id.empty()) ids.insert(m.id);
  }
  return ids;
}

std::optional<ConversationContext> conversation_context_delta(const ConversationContext& context,
                                                              const std::set<std::string>& delivered,
                                                              const std::set<std::string>& batch_ids) {
  // Works on a copy whose truncated flag and total still describe the full context, not the
  // messages left. Messages without an id stay in, as nothing shows they were delivered.
  ConversationContext out = context;
  std::erase_if(out.messages, [&](const ContextMessage& m) {
    return !m.id.empty() && (delivered.contains(m.id) || batch_ids.contains(m.id));
  });
  if (out.messages.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> collect_prompt_pubkeys(const FlushBatch& batch,
                                                const std::optional<ConversationContext>& context) {
  // The ordered set gives both promises at once: no key twice, and the same order for the same
  // input.
  std::set<std::string> keys;
  auto add = [&](std::string_view key) {
    auto k = lower_hex_key(key);
    if (is_key_text(k)) keys.insert(std::move(k));
  };
  // Looping over pointers avoids copying both event lists, which a braced list of the vectors
  // themselves would do.
  for (const auto* events : {&batch.events, &batch.cancelled_events}) {
    for (const auto& e : *events) {
      add(e.event.pubkey);
      for (const auto& mention : parse_thread_tags(e.event).mentions) add(mention);
    }
  }
  if (context) {
    for (const auto& m : context->messages) add(m.author);
  }
  return {keys.begin(), keys.end()};
}

std::optional<ProfileMap> parse_kind0_profile_lookup(const Json& answer) {
  if (!answer.is_array()) return std::nullopt;
  ProfileMap profiles;
  for (const auto& e : answer) {
    const auto pubkey = text_member(e, "pubkey");
    const auto content = text_member(e, "content");
    if (!pubkey || !content) continue;
    auto parsed = json::parse(*content);
    // Content that is not JSON drops the entry, but valid JSON that is not an object still yields
    // a profile, just without name or nip05.
    if (!parsed) continue;
    PromptProfile profile;
    if (parsed->is_object()) {
      const auto display = parsed->find("display_name");
      // "name" is a fallback only for an absent "display_name". One that is present but empty
      // gives an empty name, and one that is null gives none.
      const auto chosen = display != parsed->end() ? display : parsed->find("name");
      if (chosen != parsed->end() && chosen->is_string()) profile.name = chosen->get<std::string>();
      if (auto nip05 = text_member(*parsed, "nip05")) profile.nip05 = std::move(nip05);
    }
    // Anyone can put an "auth" tag on a profile: it marks an agent only when
    // the event is the author's and the owner's attestation verifies.
    if (auto event = nostr::event_from_json(e); event && nostr::verify_remembered(*event)) {
      if (auto agent = nostr::PublicKey::from_hex(event->pubkey)) {
        for (const auto& tag : event->tags) {
          if (tag.empty() || tag[0] != "auth") continue;
          // The verifier takes the tag as JSON text, so the parsed tag is written out again. The
          // event's author is passed along, so an attestation made out to another key does not
          // count.
          if (sdk::nip_oa::verify_auth_tag(json::dump(Json(tag)), *agent)) {
            profile.is_agent = true;
            break;
          }
        }
      }
    }
    // A later event for the same key replaces the whole earlier profile, without merging fields.
    // Lowercase keys match those from collect_prompt_pubkeys.
    profiles[ascii::to_lower(*pubkey)] = std::move(profile);
  }
  if (profiles.empty()) return std::nullopt;
  return profiles;
}

// The counterpart of first_h_tag_of for raw JSON, used where an event has not been converted and
// its shape must be checked step by step.
std::optional<std::string> first_h_tag(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return std::nullopt;
  for (const auto& tag : *tags) {
    if (!tag.is_array() || tag.empty() || tag[0] != "h") continue;
    if (tag.size() > 1 && tag[1].is_string()) return tag[1].get<std::string>();
    // A first "h" tag without a text value ends the search; a later one is not used in its place.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn::acp
