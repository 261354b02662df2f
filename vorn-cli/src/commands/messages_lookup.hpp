#pragma once
// Relay lookups that the conversation commands share: one event by id, the
// events of one filter, the thread position and channel of a message, the
// members and type of a channel, profiles by name, and the relay's own key
// with the records only the relay may sign.
//
// Channel records (kinds 39000 and 39002) decide who a message notifies and
// where a direct message goes, so they are read only from the relay's own
// key and only when their signature holds: anyone can publish an event with
// the same kind and "d" tag.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands::messages {

using client::VornClient;
using platform::json::Json;
using sdk::builders::ThreadRef;

template <class T>
using Task = platform::async::awaitable<T>;

inline constexpr std::uint32_t kChannelMetadataKind = 39000;
inline constexpr std::uint32_t kChannelMembersKind = 39002;

// ---- events -------------------------------------------------------------

// {"ids": [id in lower case], "limit": 1}: the first event of the answer,
// else NotFound "event {id as typed} not found"; an answer that is not JSON
// is Other.
[[nodiscard]] Task<Result<Json>> fetch_event(const VornClient& client, std::string id);

// The events of one filter in the relay's order. A failed request is its
// error; an answer that is not a JSON array is nullopt.
[[nodiscard]] Task<Result<std::optional<std::vector<Json>>>> query_events(const VornClient& client, Json filter);
// query_events with every failure folded into nullopt, for callers that
// report a fixed message of their own.
Task<std::optional<std::vector<Json>>> fetch_events(const VornClient& client, Json filter);

// The thread of the event fetched for `id`: parent = the event, root = the
// root its NIP-10 markers name (itself when none, or when they name it).
[[nodiscard]] Result<ThreadRef> thread_ref_from_event(std::string_view id, const Json& event);
// fetch_event, then thread_ref_from_event.
[[nodiscard]] Task<Result<ThreadRef>> resolve_thread_ref(const VornClient& client, std::string id);

// resolve_thread_ref for a reply in `channel`: a target whose "h" tag names
// another channel is refused (user error "event {id} does not belong to
// channel {channel}"), so a reply never threads under a message its readers
// cannot see.
[[nodiscard]] Task<Result<ThreadRef>> resolve_thread_ref_in_channel(const VornClient& client, std::string id,
                                                                    platform::uuid::Uuid channel);

// The UUID of the event's first "h" tag (category Other when it has none
// usable).
[[nodiscard]] Result<platform::uuid::Uuid> channel_id_from_event(std::string_view id, const Json& event);
// fetch_event, then channel_id_from_event.
[[nodiscard]] Task<Result<platform::uuid::Uuid>> resolve_channel_id(const VornClient& client, std::string id);

// The UUID in canonical form, as every filter and tag carries it.
std::string canonical_channel(const platform::uuid::Uuid& channel);

// ---- the relay's own key and records ------------------------------------

// "self" of the relay information document, lower-cased; anything but 64
// hex digits is Other "relay 'self' field is not a valid 64-hex pubkey: {}".
[[nodiscard]] Result<std::string> normalize_relay_self_hex(std::string_view text);

// How a failed request for the information document is reported: as the
// request's own error (its category and "retryable" kept), or as Other
// "failed to fetch relay info document: {}".
enum class InfoRequestErrors { keep, as_document_failure };

// The relay's public key (64 lowercase hex) from GET "/" with Accept
// application/nostr+json. A document that is not JSON or has no text
// "self" is Other ("relay info document is not valid JSON: {}", "relay
// info document missing 'self' field").
[[nodiscard]] Task<Result<std::string>> fetch_relay_self_key(
    const VornClient& client, InfoRequestErrors request_errors = InfoRequestErrors::keep);

// The relay's own key when its information document names one. The records
// the relay keeps (channel metadata and members, conversation lists) count
// only when that key signed them, since anyone can publish an event of the
// same kind and "d" tag; a relay that names no key is taken as it answers.
using RelaySelf = std::optional<std::string>;

// fetch_relay_self_key, but a document without a text "self" gives no key
// instead of an error.
[[nodiscard]] Task<Result<RelaySelf>> fetch_relay_self(const VornClient& client);

// True when the event's author is `pubkey_hex` and its id and signature
// hold.
bool is_signed_by(const Json& event, std::string_view pubkey_hex);

// is_signed_by the relay's key; every event when the relay names none.
bool is_relay_record(const Json& event, const RelaySelf& relay);

// The filter with "authors" = [relay key] added when the relay names one.
Json with_relay_author(Json filter, const RelaySelf& relay);

// The filter with the relay's key as author, queried; only the relay's
// records are kept. nullopt when the answer is not a JSON array, or holds
// events of which none is the relay's.
[[nodiscard]] Task<Result<std::optional<std::vector<Json>>>> query_relay_records(const VornClient& client,
                                                                                 RelaySelf relay, Json filter);

// The relay's record of one channel: {"#d": [channel], "authors": [relay
// key], "kinds": [kind], "limit": 1}. nullopt (in the value) when there is
// none; the error is the request's.
[[nodiscard]] Task<Result<std::optional<Json>>> fetch_channel_record(const VornClient& client, RelaySelf relay,
                                                                     std::uint32_t kind, std::string channel);

// ---- channels and profiles ----------------------------------------------

// The keys of every ["p", key, ...] tag whose key parses, lower-cased, in
// tag order, duplicates kept.
std::vector<std::string> parse_member_pubkeys(const Json& event);

// The second element of the first ["t", type] tag.
std::optional<std::string> channel_type_from_event(const Json& event);

// The members of the channel's members record. nullopt (in the value) when
// there is no such record or the answer is unusable.
[[nodiscard]] Task<Result<std::optional<std::vector<std::string>>>> load_channel_members(const VornClient& client,
                                                                                         RelaySelf relay,
                                                                                         std::string channel);
// load_channel_members with every failure folded into nullopt.
Task<std::optional<std::vector<std::string>>> fetch_channel_members(const VornClient& client, RelaySelf relay,
                                                                    std::string channel);

// A kind-0 event whose "pubkey" is a text and whose "content" is a text
// that parses as JSON: true, with the author and the parsed content.
bool read_profile(const Json& event, std::string& pubkey, Json& body);

struct ProfileMatch {
  std::string pubkey;
  std::string label;  // the display name, else the name

  bool operator==(const ProfileMatch&) const = default;
};

// Kind-0 profiles whose display name or name equals `name` (ASCII case
// ignored), sorted by key then label, repeats dropped.
std::vector<ProfileMatch> match_profiles_by_name(const std::vector<Json>& profiles, std::string_view name);

}  // namespace vorn::cli::commands::messages
