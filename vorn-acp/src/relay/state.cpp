/*
 * Keeps the books for the relay's subscriptions: which events were seen, how far each one has got,
 * what must be replayed and which observer frames are unacknowledged. While a request is open, new
 * times go to pending marks. note_end_of_stored makes them lasting, while forget_open_request and
 * forget_open_requests discard them and bring the replay marks back. channel_since turns the marks
 * into the start time of a channel's next request. The free functions read ids, tags, settings and
 * relay messages, and compute jitter.
 */
#include "vorn-acp/src/relay/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-acp/src/relay/log.hpp"

namespace vorn::acp::relay {

namespace nostr = platform::nostr;

namespace {

template <class Map, class Key>
void keep_min(Map& map, const Key& key, UnixTime value) {
  auto [it, inserted] = map.try_emplace(key, value);
  if (!inserted) it->second = std::min(it->second, value);
}

// Appends to a queue bounded at kObserverQueueLimit, dropping the oldest.
void push_bounded(BgState& state, std::deque<EventPtr>& queue, EventPtr frame, std::string_view full_message) {
  // Making room before the push keeps the queue within its limit. The dropped total is shared by
  // both observer queues.
  if (queue.size() >= kObserverQueueLimit) {
    queue.pop_front();
    ++state.observer_frames_dropped;
    log::warn(full_message, {{"dropped_total", state.observer_frames_dropped}});
  }
  queue.push_back(std::move(frame));
}

}  // namespace

// One half is mixed before the XOR; otherwise every id with two equal halves would cancel to 0.
// The bytes are read in the machine's own order, so the hash may differ between machines.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(mix64(a ^ mix64(b)));
}

std::string channel_sub_id(const Uuid& channel) { return std::string(kChannelSubPrefix) + channel.to_string(); }

// ---- BgState -------------------------------------------------------------------

bool BgState::record_event(const Uuid& channel, const nostr::Event& event) {
  // While an answer is under way, times go to the pending mark, as stored events can arrive newest
  // first. If 300 and 200 had arrived and the link broke, a lasting mark of 300 would make the
  // next request skip an event at 100.
  const bool answering = this->answering(channel);
  // Our event reader keeps ids in lowercase hex already.
  const bool fresh = dedup.insert(event.id);
  // A duplicate was handed on before, so it still counts towards the answer
  // under way.
  if (!fresh && !answering) return false;
  auto& marks = answering ? channel_pending_newest : channel_newest;
  auto [it, inserted] = marks.try_emplace(channel, event.created_at);
  if (!inserted) it->second = std::max(it->second, event.created_at);
  return fresh;
}

// A count, not a flag, because requests for one channel can overlap; the answer is over only when
// as many ends have come.
void BgState::note_channel_request(const Uuid& channel) { ++channel_open_requests[channel]; }

bool BgState::answering(const Uuid& channel) const {
  const auto open = channel_open_requests.find(channel);
  return open != channel_open_requests.end() && open->second > 0;
}

std::vector<EventPtr> BgState::take_stored_answer(const Uuid& channel) {
  auto held = stored_answers.find(channel);
  if (held == stored_answers.end()) return {};
  std::vector<EventPtr> events = std::move(held->second);
  stored_answers.erase(held);
  // Reversing before the stable sort gives oldest first and, within one second, the reverse of
  // arrival. Arrivals timed 200, 100, 100 come out as the third, the second, then the first.
  std::reverse(events.begin(), events.end());
  std::stable_sort(events.begin(), events.end(),
                   [](const EventPtr& a, const EventPtr& b) { return a->created_at < b->created_at; });
  return events;
}

void BgState::restate_in_answer(const Uuid& channel, std::string_view event_id) {
  const auto held = stored_answers.find(channel);
  if (held == stored_answers.end()) return;
  auto& events = held->second;
  const auto it = std::find_if(events.begin(), events.end(), [&](const EventPtr& e) { return e->id == event_id; });
  // Moves the event to the end, as if it had just arrived; take_stored_answer then puts it first
  // among the events of its second.
  if (it != events.end()) std::rotate(it, std::next(it), events.end());
}

// The per-channel count must match the channel's entries in the queue, so both change together
// here, in pop_held and in clear_channel_state.
void BgState::hold_for_room(const Uuid& channel, EventPtr event) {
  awaiting_room.push_back({channel, std::move(event)});
  ++awaiting_room_per_channel[channel];
}

// The queue must not be empty: its front and that channel's count are used unchecked. A count that
// reaches zero is erased, so an entry means the channel has events held.
void BgState::pop_held() {
  const auto count = awaiting_room_per_channel.find(awaiting_room.front().channel);
  if (--count->second == 0) awaiting_room_per_channel.erase(count);
  awaiting_room.pop_front();
}

void BgState::note_membership_request() { ++membership_open_requests; }

void BgState::note_membership_delivered(UnixTime created_at) {
  auto& mark = membership_open_requests > 0 ? membership_pending_newest : membership_newest;
  // value_or lets the first event set an absent mark; later ones can only raise it.
  mark = std::max(mark.value_or(created_at), created_at);
}

namespace {

// The older of two marks, either of which may be absent.
std::optional<UnixTime> older(std::optional<UnixTime> a, std::optional<UnixTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class Map>
std::optional<UnixTime> mark_of(const Map& map, const Uuid& key) {
  const auto it = map.find(key);
  return it != map.end() ? std::optional<UnixTime>(it->second) : std::nullopt;
}

// Marks only move to older times.
void merge_older(UuidMap<UnixTime>& marks, const Uuid& channel, UnixTime mark) {
  auto [it, inserted] = marks.try_emplace(channel, mark);
  if (!inserted) it->second = std::min(it->second, mark);
}

}  // namespace

// Moves the mark to the pending set instead of dropping it, so that it can come back if the answer
// never ends. An older pending mark stays: 100 pending and 150 requested leaves 100.
void BgState::note_replay_requested(const Uuid& channel) {
  const auto mark = channel_replay_from.find(channel);
  if (mark == channel_replay_from.end()) return;
  merge_older(channel_pending_replay, channel, mark->second);
  channel_replay_from.erase(mark);
}

void BgState::note_membership_replay_requested() {
  if (!membership_replay_from) return;
  membership_pending_replay = older(membership_pending_replay, membership_replay_from);
  membership_replay_from.reset();
}

void BgState::note_end_of_stored(std::string_view sub_id) {
  if (sub_id == kMembershipSubId) {
    // The zero test comes first so that a stray end cannot take the count below zero. With two
    // requests open, the first end leaves 1 and returns; the second reaches 0 and settles the
    // marks.
    if (membership_open_requests == 0 || --membership_open_requests > 0) return;
    if (membership_pending_newest) {
      membership_newest = std::max(membership_newest.value_or(*membership_pending_newest), *membership_pending_newest);
    }
    membership_pending_newest.reset();
    membership_pending_replay.reset();
    return;
  }
  const auto channel = channel_id_from_sub_id(sub_id);
  if (!channel) return;
  const auto open = channel_open_requests.find(*channel);
  if (open == channel_open_requests.end() || --open->second > 0) return;
  channel_open_requests.erase(open);
  if (auto pending = channel_pending_newest.find(*channel); pending != channel_pending_newest.end()) {
    auto [it, inserted] = channel_newest.try_emplace(*channel, pending->second);
    // Takes the later of the two, so the lasting mark never moves back if it was already past what
    // this answer brought.
    if (!inserted) it->second = std::max(it->second, pending->second);
    channel_pending_newest.erase(pending);
  }
  // The answer is complete, so the replay it served is done and its mark need not come back.
  channel_pending_replay.erase(*channel);
}

// For a request whose answer will not be completed: the pending newest time is thrown away, since
// older events may be missing, and the pending replay mark returns to the marks still to be
// requested, merged with the older of the two.
void BgState::forget_open_request(std::string_view sub_id) {
  if (sub_id == kMembershipSubId) {
    membership_open_requests = 0;
    membership_pending_newest.reset();
    membership_replay_from = older(membership_replay_from, std::exchange(membership_pending_replay, std::nullopt));
    return;
  }
  if (const auto channel = channel_id_from_sub_id(sub_id)) {
    give_up_stored_answer(*channel);
    channel_open_requests.erase(*channel);
    channel_pending_newest.erase(*channel);
    if (auto pending = channel_pending_replay.find(*channel); pending != channel_pending_replay.end()) {
      merge_older(channel_replay_from, *channel, pending->second);
      channel_pending_replay.erase(pending);
    }
  }
}

// Does for all channels and membership what forget_open_request does for one. The loop restarts
// from begin() because each pass erases the entry it handled.
void BgState::forget_open_requests() {
  while (!stored_answers.empty()) give_up_stored_answer(stored_answers.begin()->first);
  channel_open_requests.clear();
  channel_pending_newest.clear();
  for (const auto& [channel, mark] : channel_pending_replay) merge_older(channel_replay_from, channel, mark);
  channel_pending_replay.clear();
  membership_open_requests = 0;
  membership_pending_newest.reset();
  membership_replay_from = older(membership_replay_from, std::exchange(membership_pending_replay, std::nullopt));
}

void BgState::give_up_stored_answer(const Uuid& channel) {
  const auto held = stored_answers.find(channel);
  if (held == stored_answers.end()) return;
  // These events were recorded as seen but not taken from the held answer. Unless their ids are
  // removed, record_event would call them duplicates when they are requested again.
  for (const auto& event : held->second) dedup.remove(event->id);
  // `channel` may refer to the key inside this very entry, as it does when called from
  // forget_open_requests, so it must not be used after the erase.
  stored_answers.erase(held);
}

bool BgState::reopen_at_once(const Uuid& channel, Instant now) {
  auto [it, inserted] = reopened_after_close.try_emplace(channel, now);
  if (inserted) return true;
  // A refusal leaves the stored time alone, so repeated closes do not extend the wait; it runs
  // from the last reopening that was allowed.
  if (now - it->second < kReopenAfterClose) return false;
  it->second = now;
  return true;
}

std::optional<UnixTime> BgState::channel_since(const Uuid& channel) const {
  const auto newest = mark_of(channel_newest, channel);
  // A replay mark wins over the newest time but never starts later than it, which would leave a
  // gap. Marks of 150 and 120 with newest 140 give 120; a single mark of 150 with newest 140 gives
  // 140. Without a replay the order is newest, the channel's first start time, then the startup
  // watermark.
  if (const auto replay = older(mark_of(channel_replay_from, channel), mark_of(channel_pending_replay, channel))) {
    return older(replay, newest);
  }
  if (newest) return newest;
  if (auto first = channel_first_since.find(channel); first != channel_first_since.end()) return first->second;
  return startup_watermark;
}

std::optional<Instant> BgState::check_rate_gate(Instant now) {
  if (!rate_limit_gate) return std::nullopt;
  // A gate that falls exactly on `now` has passed. It is cleared here, so asking also changes the
  // state.
  if (*rate_limit_gate <= now) {
    rate_limit_gate.reset();
    return std::nullopt;
  }
  return rate_limit_gate;
}

Instant BgState::set_rate_limit_gate(std::uint64_t hint_secs, Instant now, double jitter) {
  // A hint is capped at a year so the instant cannot overflow.
  constexpr std::uint64_t kMaxHint = 365ULL * 86400;
  // Hints of 0 and 1 are replaced by 5 s. A hint of 30 with jitter 1.2 sets the gate 36 s ahead.
  const std::uint64_t secs = hint_secs >= 2 ? std::min(hint_secs, kMaxHint) : 5;
  const Instant candidate = now + scale(std::chrono::seconds(secs), jitter);
  // The gate only moves later: a shorter hint cannot cut short a wait already in force, and the
  // instant returned is the one that holds.
  if (!rate_limit_gate || *rate_limit_gate <= candidate) rate_limit_gate = candidate;
  return *rate_limit_gate;
}

// Leaves the entry in `subscriptions` alone; a caller that ends the subscription erases that
// itself, as drop_channel_on_access_denied does.
void BgState::clear_channel_state(const Uuid& channel) {
  last_recovery_attempt.erase(channel_sub_id(channel));
  channel_newest.erase(channel);
  channel_first_since.erase(channel);
  channel_replay_from.erase(channel);
  channel_filters.erase(channel);
  rate_limited_pending.erase(channel);
  resubscribe_retry.erase(channel);
  channel_open_requests.erase(channel);
  channel_pending_newest.erase(channel);
  channel_pending_replay.erase(channel);
  stored_answers.erase(channel);
  reopened_after_close.erase(channel);
  // The count tells whether the channel has held events at all, so the whole queue is scanned only
  // when there is something to remove.
  if (awaiting_room_per_channel.erase(channel) > 0) {
    std::erase_if(awaiting_room, [&](const HeldEvent& held) { return held.channel == channel; });
  }
}

void BgState::track_observer_in_flight(EventPtr frame) {
  push_bounded(*this, observer_in_flight, std::move(frame),
               "observer acknowledgment window full — dropped oldest frame");
}

void BgState::park_gated_observer_frame(EventPtr frame) {
  push_bounded(*this, gated_observer_pending, std::move(frame), "gated observer queue full — dropped oldest frame");
}

void BgState::acknowledge_observer_frame(std::string_view event_id) {
  auto it = std::find_if(observer_in_flight.begin(), observer_in_flight.end(),
                         [&](const EventPtr& f) { return f->id == event_id; });
  // An id that is not in the window, such as one whose frame was dropped for room, is ignored.
  if (it != observer_in_flight.end()) observer_in_flight.erase(it);
}

void BgState::requeue_observer_in_flight() {
  // Unacknowledged frames go in front of the parked ones and keep their own order. If the joined
  // queue is too long, frames are dropped from the front, so those that were in flight go first.
  gated_observer_pending.insert(gated_observer_pending.begin(), std::make_move_iterator(observer_in_flight.begin()),
                                std::make_move_iterator(observer_in_flight.end()));
  observer_in_flight.clear();
  while (gated_observer_pending.size() > kObserverQueueLimit) {
    gated_observer_pending.pop_front();
    ++observer_frames_dropped;
  }
}

// ---- helpers -------------------------------------------------------------------

std::optional<Uuid> extract_h_tag_uuid(const nostr::Event& event) {
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "h") continue;
    // An "h" tag whose value is no UUID is passed over; the first one that parses is used.
    if (auto id = Uuid::parse(tag[1])) return *id;
  }
  return std::nullopt;
}

std::optional<Uuid> channel_id_from_sub_id(std::string_view sub_id) {
  if (!sub_id.starts_with(kChannelSubPrefix)) return std::nullopt;
  auto id = Uuid::parse(sub_id.substr(kChannelSubPrefix.size()));
  if (!id) return std::nullopt;
  return *id;
}

std::string channel_type_from_tags(const platform::json::Json& tags) {
  bool private_mark = false;
  bool hidden_mark = false;
  // The last "t" tag decides, and one without a string value clears what an earlier one set.
  std::optional<std::string> type;
  if (tags.is_array()) {
    for (const auto& tag : tags) {
      if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
      const auto& name = tag[0].get_ref<const std::string&>();
      if (name == "private") {
        private_mark = true;
      } else if (name == "hidden") {
        hidden_mark = true;
      } else if (name == "t") {
        if (tag.size() > 1 && tag[1].is_string()) {
          type = tag[1].get<std::string>();
        } else {
          type.reset();
        }
      }
    }
  }
  // The order matters: a channel marked both hidden and private is a "dm". Unknown or missing
  // types end as "stream".
  if (type == "dm" || hidden_mark) return "dm";
  if (private_mark || type == "private") return "private";
  return "stream";
}

// Accepts plain digits with one optional leading plus: "+8" gives 8, while "+", "8k" and a number
// too large for size_t give the default of 256. "0" becomes 1, so the capacity is never zero.
std::size_t event_channel_capacity_from(std::optional<std::string_view> value) {
  constexpr std::size_t kDefault = 256;
  if (!value || value->empty()) return kDefault;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  std::size_t n = 0;
  for (char c : digits) {
    if (!platform::text::ascii::is_digit(c)) return kDefault;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, since an unsigned overflow would wrap silently to a wrong
    // capacity.
    if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return std::max<std::size_t>(n, 1);
}

// Reads the digits right after the first marker: "retry in 30s" gives 30, "retry in soon" gives
// nothing, and so does a number too large for 64 bits. A 0 is returned as it is.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view text) {
  constexpr std::string_view kMarker = "retry in ";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  if (const auto again = rest.find(kMarker); again != std::string_view::npos) rest = rest.substr(0, again);
  std::uint64_t n = 0;
  std::size_t used = 0;
  for (char c : rest) {
    if (!platform::text::ascii::is_digit(c)) break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++used;
  }
  if (used == 0) return std::nullopt;
  return n;
}

bool drop_channel_on_access_denied(BgState& state, std::string_view sub_id, std::string_view message) {
  // The whole message must match. Any other text returns false with the state untouched, as does a
  // subscription id that names no channel.
  if (message != "restricted: channel access revoked" && message != "restricted: not a channel member") return false;
  const auto channel = channel_id_from_sub_id(sub_id);
  if (!channel) return false;
  log::warn("channel " + channel->to_string() + " access denied by relay: " + std::string(message) +
            " — dropping subscription, keeping connection");
  state.subscriptions.erase(*channel);
  state.clear_channel_state(*channel);
  return true;
}

// Takes its spread from the fraction of the current wall-clock second, not from a random
// generator, so a manual clock gives repeatable delays. 0 ns gives 0.8, 500,000,000 ns gives 1.0,
// and the result stays below 1.2. Times before the epoch give 0.8.
double jitter_factor(platform::time::Timestamp wall) {
  if (wall.seconds < 0) return 0.8;
  return 0.8 + 0.4 * (static_cast<double>(wall.nanos) / 1e9);
}

// Works in seconds as a double and rounds to whole nanoseconds: 5 s at 0.8 is 4 s. The product
// must fit in 64 bits; a year at 1.2 is about 3.8e16 ns, well within range.
Duration scale(Duration d, double factor) {
  const double secs = std::chrono::duration<double>(d).count() * factor;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(std::llround(secs * 1e9)));
}

Duration jittered_duration(Duration d, const platform::time::Clock& wall) {
  return scale(d, jitter_factor(wall.now()));
}

}  // namespace vorn::acp::relay
