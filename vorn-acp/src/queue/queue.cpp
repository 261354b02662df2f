/*
 * Files events per channel in publish order and cuts them into batches, one channel at a time. A
 * flush releases expired channels, lets choose() pick one, takes its events and marks the channel
 * in flight; has_flushable_work runs the same two first steps. The requeue functions put a batch's
 * events back but leave the channel in flight until mark_complete or the deadline ends that. A
 * failed batch must go through requeue before mark_complete, because mark_complete resets the
 * attempt count when no back-off is pending. Entries of queues_ and cancelled_batches_ are erased
 * once empty, so finding a key there means work is waiting.
 */
#include "vorn-acp/src/queue/queue.hpp"

#include <algorithm>
#include <random>

#include "platform/log/log.hpp"

namespace vorn::acp {

namespace log = platform::log;
using std::chrono::duration_cast;

namespace {

constexpr std::string_view kQueueLogTarget = "vorn_acp::queue";

double seconds_of(QueueClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Drops the fraction, which is enough for log fields. A negative duration would wrap to a huge
// number.
std::uint64_t whole_seconds(QueueClock::duration d) {
  return static_cast<std::uint64_t>(duration_cast<std::chrono::seconds>(d).count());
}

EventQueue::JitterSource default_jitter() {
  // The engine sits behind a shared pointer because std::function needs a copyable callable;
  // copies of the source then advance one random sequence instead of repeating each other's.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] {
    std::uniform_real_distribution<double> factor(EventQueue::kJitterLow, EventQueue::kJitterHigh);
    return factor(*engine);
  };
}

// A new event goes behind every one published no later than it; the search
// runs from the back, where a live event's place almost always is.
void insert_ordered(std::deque<QueuedEvent>& queue, QueuedEvent event) {
  // With created_at 10, 20, 30 waiting, a new event of 20 steps over 30 and stops behind the old
  // 20, since its higher arrival number loses the tie. An event older than all the others ends up
  // at the front.
  auto place = queue.end();
  while (place != queue.begin() && published_before(event, *std::prev(place))) --place;
  queue.insert(place, std::move(event));
}

}  // namespace

// The channel is dropped here and must be given again to in_channel. The arrival number and
// receive time travel along, so an event that comes back sorts where it stood before.
BatchEvent BatchEvent::from(QueuedEvent queued) {
  return BatchEvent{std::move(queued.event), std::move(queued.prompt_tag), queued.received_at, queued.arrival};
}

QueuedEvent BatchEvent::in_channel(const Uuid& channel) const& {
  return QueuedEvent{event, prompt_tag, received_at, channel, arrival};
}

QueuedEvent BatchEvent::in_channel(const Uuid& channel) && {
  return QueuedEvent{std::move(event), std::move(prompt_tag), received_at, channel, arrival};
}

QueueClock::duration backoff_base(std::uint32_t attempt) {
  // Attempt 0 counts as attempt 1; without the check the unsigned subtraction would wrap. Attempts
  // 1, 2 and 3 give 5, 10 and 20 s, attempt 6 gives 160 s, and from attempt 7 on the exponent
  // stays at 6, where 5 * 64 = 320 s is cut to 300 s.
  const std::uint32_t earlier = attempt == 0 ? 0 : attempt - 1;
  const auto exponent = std::min(earlier, EventQueue::kBackoffMaxExponent);
  const auto base = EventQueue::kBackoffBase * (std::int64_t{1} << exponent);
  return std::min<QueueClock::duration>(base, EventQueue::kBackoffCap);
}

// The clock is held by pointer, so it must outlive the queue.
EventQueue::EventQueue(config::DedupMode mode, QueueClock& clock)
    : clock_(&clock), dedup_mode_(mode), jitter_(default_jitter()) {}

bool EventQueue::push(QueuedEvent event) {
  const Uuid channel = event.channel_id;
  const auto channel_text = channel.to_string();
  if (dedup_mode_ == config::DedupMode::Drop && in_flight_.contains(channel)) {
    log::debug(kQueueLogTarget, "dropping event for in-flight channel (drop mode)", {{"channel_id", channel_text}});
    return false;
  }
  auto& queue = queues_[channel];
  // Room is made before the insert, so the size stays within the cap and the new event is kept
  // even when it is older than everything waiting. The event dropped is the earliest published,
  // not the earliest received.
  if (queue.size() >= kChannelCap) {
    queue.pop_front();
    log::warn(kQueueLogTarget, "queue depth cap reached — dropped oldest event",
              {{"channel_id", channel_text}, {"limit", kChannelCap}});
  }
  // Numbers run across all channels and start at 1. Because they only grow, comparing one with the
  // count stored in a BatchMark tells whether the event was accepted before or after that batch
  // was taken.
  event.arrival = ++arrivals_;
  insert_ordered(queue, std::move(event));
  return true;
}

bool EventQueue::backing_off(const Uuid& channel, QueueClock::time_point now) const {
  const auto it = backoff_until_.find(channel);
  // The back-off is over at its exact end time; prune and next_backoff_end draw the line at the
  // same instant.
  return it != backoff_until_.end() && now < it->second;
}

EventQueue::Choice EventQueue::choose() const {
  const auto now = clock_->now();
  const auto ready = [&](const Uuid& channel, const std::deque<QueuedEvent>& queue) {
    return !queue.empty() && !in_flight_.contains(channel) && !backing_off(channel, now);
  };
  const auto backlogged = [&](const Uuid& channel, const std::deque<QueuedEvent>& queue) -> const BatchMark* {
    const auto last = last_batch_.find(channel);
    // Only the front event is compared. If 60 arrivals were counted when the last batch was taken,
    // a front event numbered 51 was left behind and makes a backlog, while one numbered 61 came
    // later and does not. Events put back by requeue keep their old numbers and so count as
    // backlog.
    if (last == last_batch_.end() || queue.front().arrival > last->second.arrivals) return nullptr;
    return &last->second;
  };
  // The order of the batch that the longest-waiting backlog had last.
  std::optional<std::uint64_t> oldest_backlog;
  for (const auto& [channel, queue] : queues_) {
    if (!ready(channel, queue)) continue;
    if (const auto* mark = backlogged(channel, queue)) {
      oldest_backlog = std::min(oldest_backlog.value_or(mark->order), mark->order);
    }
  }
  std::optional<Uuid> best;
  std::pair<bool, QueueClock::time_point> best_key{};
  for (const auto& [channel, queue] : queues_) {
    if (!ready(channel, queue)) continue;
    const auto* backlog = backlogged(channel, queue);
    const auto last = last_batch_.find(channel);
    // Suppose the oldest backlog belongs to a channel whose last batch was number 7. A channel
    // without backlog whose last batch was number 5, or that has no mark, goes ahead; one whose
    // last batch was number 9 does not, and competes with the backlogs by time. With no backlog at
    // all, every ready channel is ahead and the earliest received front event wins.
    const bool ahead =
        backlog == nullptr && (last == last_batch_.end() || !oldest_backlog || last->second.order < *oldest_backlog);
    // False sorts before true, so the channels ahead come first, and the earlier time decides
    // within each group. On a full tie the strict comparison below keeps the channel met first in
    // map order.
    const std::pair<bool, QueueClock::time_point> key{!ahead,
                                                      backlog != nullptr ? backlog->at : queue.front().received_at};
    if (!best || key < best_key) {
      best = channel;
      best_key = key;
    }
  }
  if (best) return {Pick::Ready, *best};
  // Reached only when no channel has events ready. The first match in map order is taken, without
  // weighing how long the cancelled events have waited.
  for (const auto& [channel, cancelled] : cancelled_batches_) {
    if (cancelled.empty() || in_flight_.contains(channel)) continue;
    // A channel backing off with events waiting keeps its cancelled events
    // for that batch: taking them alone now would skip the back-off.
    if (queues_.contains(channel) && backing_off(channel, now)) continue;
    return {Pick::CancelledOnly, channel};
  }
  return {};
}

void EventQueue::mark_in_flight(const Uuid& channel, std::size_t dispatched) {
  in_flight_.insert(channel);
  in_flight_deadlines_[channel] = clock_->now() + in_flight_deadline_;
  dispatched_counts_[channel] = dispatched;
}

void EventQueue::release_expired() {
  const auto now = clock_->now();
  // Collected first because the loop below erases from the map walked here, which would invalidate
  // the iterator in use.
  std::vector<Uuid> expired;
  for (const auto& [channel, deadline] : in_flight_deadlines_) {
    if (deadline <= now) expired.push_back(channel);
  }
  for (const auto& channel : expired) {
    const auto channel_text = channel.to_string();
    // Without a probe set, an expired channel is released straight away.
    if (turn_record_probe_ && turn_record_probe_(channel)) {
      // The turn still exists, so its completion will come: keep the
      // channel in flight rather than start a second turn beside it.
      in_flight_deadlines_[channel] = now + in_flight_deadline_;
      log::warn(kQueueLogTarget,
                "in-flight deadline passed while the channel's turn is still running — keeping it in flight",
                {{"channel_id", channel_text}, {"deadline_secs", whole_seconds(in_flight_deadline_)}});
      continue;
    }
    // The events left the queue with their batch, so there is nothing here to put back; the stored
    // count serves only this report.
    std::size_t lost = 0;
    if (auto it = dispatched_counts_.find(channel); it != dispatched_counts_.end()) {
      lost = it->second;
      dispatched_counts_.erase(it);
    }
    log::error(
        kQueueLogTarget,
        "BUG: in-flight channel expired without mark_complete — auto-releasing; " + std::to_string(lost) +
            " dispatched event(s) orphaned",
        {{"channel_id", channel_text}, {"lost_events", lost}, {"deadline_secs", whole_seconds(in_flight_deadline_)}});
    in_flight_.erase(channel);
    in_flight_deadlines_.erase(channel);
  }
}

void EventQueue::put_front(const Uuid& channel, std::vector<QueuedEvent> events, std::string_view overflow_message) {
  // Returning early keeps operator[] from creating an empty queue, which pending_channels and
  // prune would take for waiting work.
  if (events.empty()) return;
  auto& queue = queues_[channel];
  // Put back by publish order: from the newest, so that each one's place is
  // found from the front in a few steps.
  std::stable_sort(events.begin(), events.end(), published_before<QueuedEvent>);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    // Searched afresh for each event, since inserting into a deque invalidates its iterators. An
    // older event belongs at or before the place of the one just inserted, so the search stays
    // short.
    auto place = std::find_if(queue.begin(), queue.end(),
                              [&](const QueuedEvent& waiting) { return !published_before(waiting, *it); });
    queue.insert(place, std::move(*it));
  }
  // Drops from the back, unlike push: 480 waiting plus 50 returned loses the 30 newest, so
  // returned older events are not the ones to go.
  while (queue.size() > kChannelCap) {
    queue.pop_back();
    log::warn(kQueueLogTarget, overflow_message, {{"channel_id", channel.to_string()}, {"limit", kChannelCap}});
  }
}

std::optional<FlushBatch> EventQueue::flush_next() {
  release_expired();
  const auto choice = choose();
  if (choice.pick == Pick::None) return std::nullopt;
  const Uuid channel = choice.channel;

  FlushBatch batch;
  batch.channel_id = channel;
  if (choice.pick == Pick::Ready) {
    auto it = queues_.find(channel);
    auto& queue = it->second;
    const auto take = std::min(queue.size(), kBatchSize);
    batch.events.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      batch.events.push_back(BatchEvent::from(std::move(queue.front())));
      queue.pop_front();
    }
    // The reference `queue` dangles after this erase and must not be used below.
    if (queue.empty()) queues_.erase(it);
    const auto last = last_batch_.find(channel);
    // Saved before the next statement overwrites the mark, so that requeue_preserve_timestamps can
    // restore it. An empty optional records that the channel had no mark.
    batch_before_[channel] = last == last_batch_.end() ? std::nullopt : std::optional(last->second);
    // Everything still queued has an arrival number no higher than arrivals_, so the remainder
    // becomes the channel's backlog.
    last_batch_[channel] = BatchMark{clock_->now(), ++batches_, arrivals_};
    std::stable_sort(batch.events.begin(), batch.events.end(), published_before<BatchEvent>);
    mark_in_flight(channel, batch.events.size());
    if (auto cancelled = cancelled_batches_.find(channel); cancelled != cancelled_batches_.end()) {
      batch.cancelled_events = std::move(cancelled->second);
      cancelled_batches_.erase(cancelled);
      if (auto flag = cancelled_framing_.find(channel); flag != cancelled_framing_.end()) {
        batch.steer_framing = flag->second;
      }
    }
    // Also clears a flag left without cancelled events, which would otherwise frame a later batch
    // wrongly.
    cancelled_framing_.erase(channel);
    return batch;
  }

  // With no new events to go with them, the cancelled ones become the batch's main events. No
  // batch mark is recorded, so this turn does not change the channel's place in line.
  auto cancelled = cancelled_batches_.find(channel);
  batch.events = std::move(cancelled->second);
  cancelled_batches_.erase(cancelled);
  if (auto flag = cancelled_framing_.find(channel); flag != cancelled_framing_.end()) {
    batch.steer_framing = flag->second;
    cancelled_framing_.erase(flag);
  }
  mark_in_flight(channel, batch.events.size());
  return batch;
}

bool EventQueue::has_flushable_work() {
  release_expired();
  return choose().pick != Pick::None;
}

bool EventQueue::has_undispatched_work() const {
  auto idle_with = [this](const auto& map) {
    return std::any_of(map.begin(), map.end(), [this](const auto& entry) {
      return !entry.second.empty() && !in_flight_.contains(entry.first);
    });
  };
  return idle_with(queues_) || idle_with(cancelled_batches_);
}

void EventQueue::mark_complete(const Uuid& channel) {
  in_flight_.erase(channel);
  in_flight_deadlines_.erase(channel);
  dispatched_counts_.erase(channel);
  // This return is what lets retries add up: after a requeue the back-off is still pending, so the
  // count survives until the next failure.
  if (backing_off(channel, clock_->now())) return;
  backoff_until_.erase(channel);
  requeue_attempts_.erase(channel);
}

void EventQueue::restore_cancelled(const Uuid& channel, std::vector<BatchEvent> cancelled,
                                   std::optional<bool> framing) {
  // Nothing to restore also means no framing flag, so a flag is not left behind without events.
  if (cancelled.empty()) return;
  auto& list = cancelled_batches_[channel];
  list.insert(list.begin(), std::make_move_iterator(cancelled.begin()), std::make_move_iterator(cancelled.end()));
  // A flag recorded since belongs to a later cancellation and wins.
  if (!cancelled_framing_.contains(channel)) cancelled_framing_[channel] = framing.value_or(true);
}

std::optional<FlushBatch> EventQueue::requeue(FlushBatch batch) {
  const Uuid channel = batch.channel_id;
  const auto channel_text = channel.to_string();
  auto& attempts = requeue_attempts_[channel];
  attempts += 1;
  const auto attempt = attempts;
  // Failures 1 to 10 are retried and the 11th returns the batch to the caller, cancelled events
  // included. Clearing the count and back-off lets the channel's other events start afresh.
  if (attempt > kMaxRetries) {
    log::error(kQueueLogTarget,
               "dead-lettering batch after " + std::to_string(kMaxRetries) + " retries — discarding " +
                   std::to_string(batch.events.size()) + " events",
               {{"channel_id", channel_text}, {"attempt", attempt}, {"events", batch.events.size()}});
    requeue_attempts_.erase(channel);
    backoff_until_.erase(channel);
    return batch;
  }
  // Jitter applies after the cap: attempt 3 waits 16 to 24 s with the default source, and a base
  // of 300 s can stretch to nearly 360 s.
  const auto delay =
      duration_cast<QueueClock::duration>(std::chrono::duration<double>(seconds_of(backoff_base(attempt)) * jitter_()));
  log::warn(kQueueLogTarget, "requeueing failed batch with backoff",
            {{"channel_id", channel_text},
             {"attempt", attempt},
             {"max", kMaxRetries},
             {"delay_secs", seconds_of(delay)},
             {"events", batch.events.size()}});
  std::vector<QueuedEvent> events;
  events.reserve(batch.events.size());
  for (auto& e : batch.events) events.push_back(std::move(e).in_channel(channel));
  put_front(channel, std::move(events), "requeue overflow — dropped newest event to enforce cap");
  restore_cancelled(channel, std::move(batch.cancelled_events), batch.steer_framing);
  backoff_until_[channel] = clock_->now() + delay;
  return std::nullopt;
}

void EventQueue::requeue_preserve_timestamps(FlushBatch batch) {
  const Uuid channel = batch.channel_id;
  std::vector<QueuedEvent> events;
  events.reserve(batch.events.size());
  for (auto& e : batch.events) events.push_back(std::move(e).in_channel(channel));
  put_front(channel, std::move(events), "requeue_preserve overflow — dropped newest event to enforce cap");
  restore_cancelled(channel, std::move(batch.cancelled_events), batch.steer_framing);
  // Never run: the channel keeps its place in line.
  if (auto before = batch_before_.find(channel); before != batch_before_.end()) {
    // Undoes the mark set by flush_next. Otherwise the returned events would count as backlog and
    // the channel would fall behind others for a turn it never ran. Erasing the saved entry keeps
    // the undo from being applied twice.
    if (before->second) {
      last_batch_[channel] = *before->second;
    } else {
      last_batch_.erase(channel);
    }
    batch_before_.erase(before);
  }
}

void EventQueue::requeue_as_cancelled(FlushBatch batch, bool steer_framing) {
  auto& list = cancelled_batches_[batch.channel_id];
  // Events cancelled earlier go in before this batch's own, so the list runs from the oldest turn
  // to the newest. The framing set below then covers the whole list.
  for (auto& e : batch.cancelled_events) list.push_back(std::move(e));
  for (auto& e : batch.events) list.push_back(std::move(e));
  if (list.empty()) {
    cancelled_batches_.erase(batch.channel_id);
    return;
  }
  cancelled_framing_[batch.channel_id] = steer_framing;
}

std::optional<QueuedEvent> EventQueue::take_event(const Uuid& channel, std::string_view event_id) {
  auto it = queues_.find(channel);
  if (it == queues_.end()) return std::nullopt;
  auto& queue = it->second;
  auto found = std::find_if(queue.begin(), queue.end(), [&](const QueuedEvent& q) { return q.event.id == event_id; });
  if (found == queue.end()) return std::nullopt;
  QueuedEvent taken = std::move(*found);
  queue.erase(found);
  if (queue.empty()) queues_.erase(it);
  return taken;
}

void EventQueue::put_back(const Uuid& channel, std::vector<QueuedEvent> events) {
  put_front(channel, std::move(events), "put-back overflow — dropped newest event to enforce cap");
}

void EventQueue::extend_in_flight_deadline(const Uuid& channel, std::uint64_t seconds) {
  // Without this check operator[] would create a deadline for an idle channel, and release_expired
  // would later report it as expired.
  if (!in_flight_.contains(channel)) return;
  const auto proposed = clock_->now() + std::chrono::seconds(seconds) + kDeadlineBuffer;
  auto& current = in_flight_deadlines_[channel];
  // With the deadline at 7300 s, a call at 100 s for 3600 s proposes 3800 s and changes nothing;
  // the same call at 5000 s proposes 8700 s and moves it.
  if (proposed <= current) return;
  log::info(kQueueLogTarget,
            "extending in-flight deadline by " + std::to_string(seconds) + "s + " +
                std::to_string(kDeadlineBuffer.count()) + "s buffer",
            {{"channel_id", channel.to_string()}});
  current = proposed;
}

std::vector<std::string> EventQueue::drain_channel(const Uuid& channel) {
  std::vector<std::string> ids;
  if (auto it = queues_.find(channel); it != queues_.end()) {
    ids.reserve(it->second.size());
    for (const auto& q : it->second) ids.push_back(q.event.id);
    queues_.erase(it);
  }
  backoff_until_.erase(channel);
  requeue_attempts_.erase(channel);
  // Cancelled events are discarded without their ids appearing in the result.
  cancelled_batches_.erase(channel);
  cancelled_framing_.erase(channel);
  return ids;
}

void EventQueue::prune() {
  const auto now = clock_->now();
  // Has to run first: the attempt counts below are kept while a back-off entry exists, so an
  // expired one would hold its count until the next prune.
  std::erase_if(backoff_until_, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(requeue_attempts_, [this](const auto& entry) {
    const auto& channel = entry.first;
    return !queues_.contains(channel) && !in_flight_.contains(channel) && !backoff_until_.contains(channel);
  });
  // Events that come later are received after the last batch anyway.
  const auto idle = [this](const auto& entry) {
    return !queues_.contains(entry.first) && !in_flight_.contains(entry.first);
  };
  // Without a mark, choose() treats the channel as one that has had no turn, so its next events go
  // ahead of any backlog.
  std::erase_if(last_batch_, idle);
  std::erase_if(batch_before_, idle);
}

std::size_t EventQueue::queued_len(const Uuid& channel) const {
  const auto it = queues_.find(channel);
  return it == queues_.end() ? 0 : it->second.size();
}

std::optional<std::string> EventQueue::displaced_by_push(const Uuid& channel) const {
  const auto it = queues_.find(channel);
  // Must match the cap check in push, which drops this same front event.
  if (it == queues_.end() || it->second.size() < kChannelCap) return std::nullopt;
  return it->second.front().event.id;
}

std::optional<QueueClock::time_point> EventQueue::in_flight_deadline_of(const Uuid& channel) const {
  const auto it = in_flight_deadlines_.find(channel);
  return it == in_flight_deadlines_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<QueueClock::time_point> EventQueue::backoff_until(const Uuid& channel) const {
  const auto it = backoff_until_.find(channel);
  return it == backoff_until_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<QueueClock::time_point> EventQueue::next_backoff_end() const {
  const auto now = clock_->now();
  std::optional<QueueClock::time_point> earliest;
  for (const auto& [channel, until] : backoff_until_) {
    // A channel in flight cannot be dispatched when its back-off ends, so that end is passed over.
    if (until <= now || in_flight_.contains(channel)) continue;
    const auto waiting = queues_.find(channel);
    const bool holds = (waiting != queues_.end() && !waiting->second.empty()) || cancelled_batches_.contains(channel);
    if (holds && (!earliest || until < *earliest)) earliest = until;
  }
  return earliest;
}

std::uint32_t EventQueue::requeue_attempts(const Uuid& channel) const {
  const auto it = requeue_attempts_.find(channel);
  return it == requeue_attempts_.end() ? 0 : it->second;
}

std::size_t EventQueue::cancelled_len(const Uuid& channel) const {
  const auto it = cancelled_batches_.find(channel);
  return it == cancelled_batches_.end() ? 0 : it->second.size();
}

}  // namespace vorn::acp
