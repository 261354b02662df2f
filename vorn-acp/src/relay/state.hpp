#pragma once
// The relay task's link state and the small pure functions around it: the
// duplicate window, the per-channel time marks a subscription is
// (re)requested from, the rate-limit gate and the observer-frame queues.
// Functions that need the time take it, so they are tested without clocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/config/channel_filter.hpp"
#include "vorn-acp/src/relay/dedup.hpp"
#include "vorn-acp/src/relay/message.hpp"

namespace vorn::acp::relay {

using Uuid = platform::uuid::Uuid;
using config::ChannelFilter;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// Unix seconds.
using UnixTime = std::int64_t;

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

template <class V>
using UuidMap = std::unordered_map<Uuid, V, UuidHash>;
using UuidSet = std::unordered_set<Uuid, UuidHash>;

// An inbound event handed to the main loop: verified, with the channel it
// belongs to and the link generation at receipt.
struct VornEvent {
  EventPtr event;
  Uuid channel_id;
  std::uint64_t link_generation = 0;
};

inline constexpr std::string_view kObserverControlSubId = "agent-observer-control";
inline constexpr std::string_view kMembershipSubId = "membership-notif";
inline constexpr std::string_view kChannelSubPrefix = "ch-";
inline constexpr std::uint32_t kObserverFrameKind = 24200;
inline constexpr std::size_t kObserverQueueLimit = 256;
inline constexpr std::size_t kDedupCapacity = 12000;
inline constexpr std::size_t kAwaitingRoomLimit = 4096;
inline constexpr std::chrono::seconds kReopenAfterClose{5};

std::string channel_sub_id(const Uuid& channel);

struct BgState {
  std::optional<UnixTime> membership_replay_from;
  std::optional<UnixTime> membership_newest;
  std::optional<UnixTime> startup_watermark;
  std::deque<EventPtr> gated_observer_pending;
  std::deque<EventPtr> observer_in_flight;
  std::optional<Instant> rate_limit_gate;
  std::unordered_map<std::string, Instant> last_recovery_attempt;
  std::optional<Instant> recovery_not_before;
  UuidMap<std::string> subscriptions;
  UuidMap<UnixTime> channel_newest;
  // Reserved at start-up: it fills while bursts of events arrive.
  TwoGenDedup dedup{kDedupCapacity, TwoGenDedup::Tables::Reserved};
  UuidMap<ChannelFilter> channel_filters;
  UuidMap<UnixTime> channel_replay_from;
  UuidMap<UnixTime> channel_first_since;
  UuidMap<Instant> rate_limited_pending;
  UuidSet resubscribe_retry;
  std::uint64_t observer_frames_dropped = 0;
  std::uint64_t link_generation = 0;
  std::uint64_t reconnect_step = 0;
  bool membership_wanted = false;
  bool observer_control_wanted = false;
  bool membership_rate_limited = false;
  bool observer_control_rate_limited = false;

  // A relay answers a REQ with its stored events newest first, then EOSE.
  // The start marks (channel_newest, membership_newest) move forward only
  // once an answer is complete: a link that drops half-way must ask again
  // from the old mark, or the older half of the answer would be lost.
  UuidMap<std::uint32_t> channel_open_requests;
  UuidMap<UnixTime> channel_pending_newest;
  std::uint32_t membership_open_requests = 0;
  std::optional<UnixTime> membership_pending_newest;
  // The same holds for a replay mark: a REQ asked from it takes it off the
  // replay candidates, but it is kept with the answer under way until that
  // answer is complete, and goes back to the candidates when the answer is
  // lost; the events it stands for are asked for again, not forgotten.
  UuidMap<UnixTime> channel_pending_replay;
  std::optional<UnixTime> membership_pending_replay;

  // A channel's stored answer, held until it is complete (EOSE), then handed
  // on oldest first: the relay sends it newest first, and a turn started on
  // its first event would answer a newer message before an older one. An
  // answer the relay ends (CLOSED) or loses with its socket is given up with
  // its ids, to be asked for again from the marks: what it brought is the
  // newest part, and handed on it would pass the older part it never sent.
  // Live events the relay sent on the channel's subscription before it took
  // the new REQ come first, oldest first, and again in the answer proper: an
  // event's place in the answer is where it came last.
  UuidMap<std::vector<EventPtr>> stored_answers;
  bool answering(const Uuid& channel) const;
  // An event held in the channel's answer came again: it moves to the end.
  void restate_in_answer(const Uuid& channel, std::string_view event_id);
  // The channel's held answer in the order it was published: by created_at,
  // ties in the reverse of the order they came in; nothing held afterwards.
  std::vector<EventPtr> take_stored_answer(const Uuid& channel);

  // Events of complete answers that the main loop's queue had no room for
  // yet, in the order they are handed on, with the live events of their
  // channels behind them. They wait here for room rather than being dropped:
  // an answer larger than the queue's room would otherwise come back only
  // that room's worth per replay. A channel's live event waits behind its
  // held ones, so nothing newer reaches the queue before them.
  struct HeldEvent {
    Uuid channel;
    EventPtr event;
  };
  std::deque<HeldEvent> awaiting_room;
  UuidMap<std::size_t> awaiting_room_per_channel;
  // Beyond this many, a live event of a channel with held events is dropped
  // and asked for again like one that met a full queue, and so are the
  // channel's next ones until that replay: held answers stay whole, but a
  // consumer that falls behind for good does not grow the link without end.
  std::size_t awaiting_room_limit = kAwaitingRoomLimit;
  void hold_for_room(const Uuid& channel, EventPtr event);
  bool holds_for_room(const Uuid& channel) const { return awaiting_room_per_channel.contains(channel); }
  // The first held event has been handed on.
  void pop_held();

  // A REQ for the channel (or the membership subscription) went out.
  void note_channel_request(const Uuid& channel);
  void note_membership_request();
  // A membership notification was handed on.
  void note_membership_delivered(UnixTime created_at);
  // A REQ asked from the channel's (or the membership subscription's) replay
  // mark went out: the mark is held by its answer.
  void note_replay_requested(const Uuid& channel);
  void note_membership_replay_requested();
  // EOSE for a subscription: the answer is complete.
  void note_end_of_stored(std::string_view sub_id);
  // The relay ended a subscription (CLOSED): its answer will not complete.
  void forget_open_request(std::string_view sub_id);
  // A new socket: no answer of the old one will complete.
  void forget_open_requests();
  void give_up_stored_answer(const Uuid& channel);

  // When a channel was last asked for again at once after a CLOSED: a relay
  // that closes it again soon after has it wait for the paced drain instead,
  // so one that closes every request is not asked in a tight loop.
  UuidMap<Instant> reopened_after_close;
  // Whether the channel may be asked for again at once after a CLOSED at
  // `now` (then noted), or waits for the drain.
  bool reopen_at_once(const Uuid& channel, Instant now);

  // False (nothing changed) for a duplicate; otherwise the channel's newest
  // time moves forward (held back while an answer is under way).
  bool record_event(const Uuid& channel, const platform::nostr::Event& event);
  // Replay mark (the older of a candidate's and one an answer under way
  // holds; or the newest time if older), else newest, else the first
  // subscription's start, else the startup watermark.
  std::optional<UnixTime> channel_since(const Uuid& channel) const;
  // The gate if it lies after `now`; a passed gate is cleared.
  std::optional<Instant> check_rate_gate(Instant now);
  // A hint below 2 s counts as 5 s; the delay is scaled by `jitter`. The gate
  // never moves earlier. Returns the gate in force.
  Instant set_rate_limit_gate(std::uint64_t hint_secs, Instant now, double jitter);
  void clear_channel_state(const Uuid& channel);
  void track_observer_in_flight(EventPtr frame);
  void park_gated_observer_frame(EventPtr frame);
  void acknowledge_observer_frame(std::string_view event_id);
  void requeue_observer_in_flight();
};

// The first "h" tag whose value parses as a UUID.
std::optional<Uuid> extract_h_tag_uuid(const platform::nostr::Event& event);
// "ch-" followed by a UUID.
std::optional<Uuid> channel_id_from_sub_id(std::string_view sub_id);
// "dm", "private" or "stream" from a channel metadata event's tags.
std::string channel_type_from_tags(const platform::json::Json& tags);
// From VORN_ACP_EVENT_BUFFER: 256 unless a valid unsigned number, at least 1.
std::size_t event_channel_capacity_from(std::optional<std::string_view> value);
// The seconds after the first "retry in ", if digits follow it.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view text);
// Drops the channel (keeping the connection) on the two access-denied texts.
bool drop_channel_on_access_denied(BgState& state, std::string_view sub_id, std::string_view message);

// 0.8 + 0.4 x the sub-second fraction of the wall clock; 0.8 before 1970.
double jitter_factor(platform::time::Timestamp wall);
Duration scale(Duration d, double factor);
Duration jittered_duration(Duration d, const platform::time::Clock& wall = platform::time::system_clock());

}  // namespace vorn::acp::relay
