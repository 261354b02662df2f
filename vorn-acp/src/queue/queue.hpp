#pragma once
// The per-channel queue of accepted relay events. It decides which channel's
// events form the next turn's batch, keeps a channel in flight while its
// batch runs (a channel never has two turns at once), retries a failed batch
// with a growing back-off until it dead-letters it, keeps the events of a
// cancelled turn for the channel's next turn. A channel's events wait in
// publish order.
//
// Plain data owned by the main loop's task: nothing here locks, waits or
// fails. Limits are kept by dropping events, each drop logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/nostr/event.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/config/modes.hpp"

namespace vorn::acp {

using platform::uuid::Uuid;
using QueueClock = platform::async::Clock;

// One waiting event.
struct QueuedEvent {
  platform::nostr::Event event;
  std::string prompt_tag;  // of the subscription rule that admitted it
  QueueClock::time_point received_at;
  Uuid channel_id;
  // The order the queue took it in, which breaks ties of `created_at`.
  std::uint64_t arrival = 0;
};

// One event inside a batch; the batch names the channel once.
struct BatchEvent {
  platform::nostr::Event event;
  std::string prompt_tag;
  QueueClock::time_point received_at;
  std::uint64_t arrival = 0;

  static BatchEvent from(QueuedEvent queued);
  QueuedEvent in_channel(const Uuid& channel) const&;
  QueuedEvent in_channel(const Uuid& channel) &&;
};

// Publish order: by `created_at`, ties in the order the queue took them (a
// stored answer reaches the queue oldest first).
template <class E>
bool published_before(const E& a, const E& b) {
  if (a.event.created_at != b.event.created_at) return a.event.created_at < b.event.created_at;
  return a.arrival < b.arrival;
}

// The unit of work of one turn. It leaves the queue by value with its turn
// and comes back by value (requeue, cancelled re-delivery, completion).
struct FlushBatch {
  std::vector<BatchEvent> events;            // sorted by created_at, at most 50 from the queue
  std::vector<BatchEvent> cancelled_events;  // earlier cancelled turns, delivered again
  Uuid channel_id;
  // With cancelled events: true when the new events arrived while the agent
  // worked on them (steer framing), false when they supersede them
  // (interrupt framing). Absent without cancelled events.
  std::optional<bool> steer_framing;
};

class EventQueue {
 public:
  static constexpr std::size_t kChannelCap = 500;
  static constexpr std::size_t kBatchSize = 50;
  static constexpr std::uint32_t kMaxRetries = 10;
  static constexpr std::chrono::seconds kBackoffBase{5};
  static constexpr std::uint32_t kBackoffMaxExponent = 6;
  static constexpr std::chrono::seconds kBackoffCap{300};
  static constexpr double kJitterLow = 0.8;
  static constexpr double kJitterHigh = 1.2;
  static constexpr std::chrono::seconds kDeadlineBuffer{100};
  static constexpr std::chrono::seconds kDefaultInFlightDeadline{7300};

  // Tells whether a turn record (of the pool) still exists for a channel.
  using TurnRecordProbe = std::function<bool(const Uuid& channel)>;
  // A back-off jitter factor in [0.8, 1.2].
  using JitterSource = std::function<double()>;

  explicit EventQueue(config::DedupMode mode, QueueClock& clock = platform::async::steady_clock());

  // How long a channel may stay in flight before it is released
  // automatically; the main loop sets the maximum turn duration plus 100 s.
  void set_in_flight_deadline(QueueClock::duration deadline) { in_flight_deadline_ = deadline; }
  QueueClock::duration in_flight_deadline() const { return in_flight_deadline_; }
  // An expired channel whose turn record still exists is not released (its
  // completion is not lost, only late): its deadline is renewed instead.
  void set_turn_record_probe(TurnRecordProbe probe) { turn_record_probe_ = std::move(probe); }
  void set_jitter_source(JitterSource source) { jitter_ = std::move(source); }

  // False (event discarded) in drop mode for a channel in flight. The event
  // takes its place in publish order; a full channel queue drops its oldest
  // event.
  bool push(QueuedEvent event);
  // The next batch; its channel is in flight from now on.
  std::optional<FlushBatch> flush_next();
  // Whether flush_next would return a batch now.
  bool has_flushable_work();
  // Whether a channel not in flight has waiting or cancelled events;
  // back-off is ignored.
  bool has_undispatched_work() const;
  // Ends the channel's in-flight state; keeps a pending back-off and its
  // attempt count, else resets them.
  void mark_complete(const Uuid& channel);
  // A failed turn: its events go back to the front with back-off (and its
  // cancelled events back to the cancelled list with their framing), or on
  // the eleventh failure the batch is handed back for dead-lettering.
  std::optional<FlushBatch> requeue(FlushBatch batch);
  // A taken batch that could not be started goes back unchanged, keeping
  // its times and its cancelled events; no back-off.
  void requeue_preserve_timestamps(FlushBatch batch);
  // A cancelled turn's events wait for the channel's next turn.
  void requeue_as_cancelled(FlushBatch batch, bool steer_framing);
  // Takes one waiting event out of the channel's queue (for the running
  // turn, which carries it from now on); none when it is not waiting.
  std::optional<QueuedEvent> take_event(const Uuid& channel, std::string_view event_id);
  // Events that a turn carried and did not deliver go back to the front of
  // the channel's queue, each in its publish-order place.
  void put_back(const Uuid& channel, std::vector<QueuedEvent> events);
  // Moves the in-flight deadline to now + seconds + 100 s, never earlier.
  // Called when a steer lands and when a turn sends its prompt, so a
  // legitimate turn is never outlived by a deadline started at flush_next.
  void extend_in_flight_deadline(const Uuid& channel, std::uint64_t seconds);
  // Forgets everything about the channel except its in-flight state;
  // returns the ids of the events that were waiting, in queue order.
  std::vector<std::string> drain_channel(const Uuid& channel);
  // Housekeeping: forgets back-off entries whose time has come and the
  // attempt counts of channels with no waiting event, no batch in flight
  // and no back-off.
  void prune();

  // ---- read-only views ----
  bool is_in_flight(const Uuid& channel) const { return in_flight_.contains(channel); }
  bool has_in_flight() const { return !in_flight_.empty(); }
  std::size_t queued_len(const Uuid& channel) const;
  // The id of the event a push into the channel would drop to keep the cap.
  std::optional<std::string> displaced_by_push(const Uuid& channel) const;
  // Channels with waiting events.
  std::size_t pending_channels() const { return queues_.size(); }
  std::optional<QueueClock::time_point> in_flight_deadline_of(const Uuid& channel) const;
  std::optional<QueueClock::time_point> backoff_until(const Uuid& channel) const;
  // The earliest end of a back-off that holds back waiting work (events or
  // cancelled events of a channel not in flight); none when no back-off
  // holds anything back.
  std::optional<QueueClock::time_point> next_backoff_end() const;
  std::uint32_t requeue_attempts(const Uuid& channel) const;
  std::size_t cancelled_len(const Uuid& channel) const;

 private:
  enum class Pick { None, Ready, CancelledOnly };
  struct Choice {
    Pick pick = Pick::None;
    Uuid channel;
  };

  Choice choose() const;
  void release_expired();
  void mark_in_flight(const Uuid& channel, std::size_t dispatched);
  // Puts events into the channel's queue, each in its publish-order place,
  // then drops the newest beyond the cap, logging `overflow_message`.
  void put_front(const Uuid& channel, std::vector<QueuedEvent> events, std::string_view overflow_message);
  // Puts a put-back batch's cancelled events before any collected since.
  void restore_cancelled(const Uuid& channel, std::vector<BatchEvent> cancelled, std::optional<bool> framing);
  bool backing_off(const Uuid& channel, QueueClock::time_point now) const;

  QueueClock* clock_;
  config::DedupMode dedup_mode_;
  QueueClock::duration in_flight_deadline_ = kDefaultInFlightDeadline;
  TurnRecordProbe turn_record_probe_;
  JitterSource jitter_;

  std::map<Uuid, std::deque<QueuedEvent>> queues_;
  std::set<Uuid> in_flight_;
  std::map<Uuid, QueueClock::time_point> in_flight_deadlines_;
  std::map<Uuid, std::size_t> dispatched_counts_;
  std::map<Uuid, QueueClock::time_point> backoff_until_;
  std::map<Uuid, std::uint32_t> requeue_attempts_;
  std::map<Uuid, std::vector<BatchEvent>> cancelled_batches_;
  std::map<Uuid, bool> cancelled_framing_;
  std::uint64_t arrivals_ = 0;
  // A channel's last batch: when it was taken, its place among all batches
  // and the arrivals counted then.
  struct BatchMark {
    QueueClock::time_point at;
    std::uint64_t order = 0;
    std::uint64_t arrivals = 0;
  };
  std::uint64_t batches_ = 0;
  // Each channel's last batch, and the one before it (for a batch put back
  // untouched). A channel's events that were waiting when its batch was
  // taken make a backlog and count as waiting since then, so a backlogged
  // channel takes its turn after every channel whose events came
  // meanwhile. A channel without a backlog that has had no turn since the
  // longest-waiting backlog's goes before every backlog: a quiet channel
  // waits for the turns under way, not for a turn of each busy channel.
  std::map<Uuid, BatchMark> last_batch_;
  std::map<Uuid, std::optional<BatchMark>> batch_before_;
};

// The back-off of the given attempt (1-based) before jitter: 5 s doubled
// per earlier attempt (exponent capped at 6), at most 300 s.
QueueClock::duration backoff_base(std::uint32_t attempt);

}  // namespace vorn::acp
