#include "vorn-acp/src/queue/queue.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using config::DedupMode;
namespace log = platform::log;

const Uuid kA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kB = *Uuid::parse("22222222-2222-4222-8222-222222222222");

std::string id_of(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

class QueueTest : public ::testing::Test {
 protected:
  platform::async::ManualClock clock;
  EventQueue queue{DedupMode::Queue, clock};

  QueueTest() {
    queue.set_jitter_source([] { return 1.0; });
  }

  // Event n of `channel`, received now, written at `created_at` (n by default).
  QueuedEvent event(const Uuid& channel, int n, std::optional<std::int64_t> created_at = std::nullopt) {
    QueuedEvent q;
    q.event.id = id_of(n);
    q.event.kind = 9;
    q.event.created_at = created_at.value_or(n);
    q.prompt_tag = "mention";
    q.received_at = clock.now();
    q.channel_id = channel;
    return q;
  }
  void push_range(const Uuid& channel, int from, int to) {
    for (int n = from; n < to; ++n) ASSERT_TRUE(queue.push(event(channel, n)));
  }
  static std::vector<std::string> ids(const std::vector<BatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event.id);
    return out;
  }
  // Fails a taken batch with requeue and completes it, as result handling does.
  std::optional<FlushBatch> fail(FlushBatch batch) {
    const auto channel = batch.channel_id;
    auto dead = queue.requeue(std::move(batch));
    queue.mark_complete(channel);
    return dead;
  }
};

TEST_F(QueueTest, PushCapsEachChannelAtFiveHundredDroppingTheOldest) {
  log::Capture capture;
  push_range(kA, 0, 501);
  EXPECT_EQ(queue.queued_len(kA), 500u);
  EXPECT_EQ(capture.find("queue depth cap reached — dropped oldest event").size(), 1u);
  auto batch = queue.flush_next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.front().event.id, id_of(1));
}

TEST_F(QueueTest, DropModeRefusesEventsOfAnInFlightChannelOnly) {
  EventQueue drop(DedupMode::Drop, clock);
  ASSERT_TRUE(drop.push(event(kA, 1)));
  ASSERT_TRUE(drop.flush_next());
  EXPECT_FALSE(drop.push(event(kA, 2)));
  EXPECT_EQ(drop.queued_len(kA), 0u);
  EXPECT_TRUE(drop.push(event(kB, 3)));
  EXPECT_EQ(drop.queued_len(kB), 1u);
  // Queue mode keeps them for the channel's next turn.
  push_range(kA, 1, 2);
  ASSERT_TRUE(queue.flush_next());
  EXPECT_TRUE(queue.push(event(kA, 2)));
  EXPECT_EQ(queue.queued_len(kA), 1u);
}

TEST_F(QueueTest, BatchesHoldAtMostFiftySortedByCreatedAt) {
  // Received in order 0..119; event 10 was written before everything else.
  for (int n = 0; n < 120; ++n) ASSERT_TRUE(queue.push(event(kA, n, n == 10 ? -5 : n)));
  std::vector<std::size_t> sizes;
  while (auto batch = queue.flush_next()) {
    sizes.push_back(batch->events.size());
    for (std::size_t i = 1; i < batch->events.size(); ++i) {
      EXPECT_LE(batch->events[i - 1].event.created_at, batch->events[i].event.created_at);
    }
    if (sizes.size() == 1) {
      EXPECT_EQ(batch->events.front().event.id, id_of(10));
    }
    queue.mark_complete(kA);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST_F(QueueTest, TheChannelThatWaitedLongestIsServedFirst) {
  ASSERT_TRUE(queue.push(event(kB, 1)));
  clock.advance(1s);
  push_range(kA, 10, 20);
  auto first = queue.flush_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel_id, kB);
  auto second = queue.flush_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel_id, kA);
  EXPECT_FALSE(queue.flush_next());  // both in flight
}

// A backlog does not hold other channels back: the events a channel still
// has waiting when its batch is taken count as waiting since then, a
// channel whose events came meanwhile and that has had no turn since goes
// before it, and a channel with new events each turn takes every other
// turn at most.
TEST_F(QueueTest, AChannelWithABacklogTakesTurnsWithChannelsWhoseEventsCameSince) {
  const auto take = [&] {
    auto batch = queue.flush_next();
    EXPECT_TRUE(batch);
    if (!batch) return Uuid{};
    queue.mark_complete(batch->channel_id);
    return batch->channel_id;
  };
  push_range(kA, 0, 250);
  clock.advance(1s);
  EXPECT_EQ(take(), kA);
  clock.advance(1s);
  ASSERT_TRUE(queue.push(event(kB, 1000)));
  clock.advance(1s);
  EXPECT_EQ(take(), kB);
  EXPECT_EQ(take(), kA);
  clock.advance(1s);
  ASSERT_TRUE(queue.push(event(kB, 1001)));
  clock.advance(1s);
  EXPECT_EQ(take(), kB);
  // B has had its turn since A's: its next event waits for A's.
  ASSERT_TRUE(queue.push(event(kB, 1002)));
  clock.advance(1s);
  EXPECT_EQ(take(), kA);
  EXPECT_EQ(take(), kB);
  EXPECT_EQ(take(), kA);
  EXPECT_EQ(take(), kA);
  EXPECT_EQ(queue.queued_len(kA), 0u);
  // Idle again, each channel's next events count from their own arrival.
  queue.prune();
  clock.advance(1s);
  ASSERT_TRUE(queue.push(event(kA, 1003)));
  clock.advance(1s);
  ASSERT_TRUE(queue.push(event(kB, 1004)));
  EXPECT_EQ(take(), kA);
  EXPECT_EQ(take(), kB);
  EXPECT_FALSE(queue.flush_next());
}

// However many channels have a backlog, and wherever their turns stand, an
// event in a channel without one is in the next batch taken: one that never
// had a turn, and one whose last turn came before the backlogs'. Two such
// channels go in the order their events came.
TEST_F(QueueTest, AQuietChannelWaitsForNoBacklogsTurn) {
  const auto channel = [](int k) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", k);
    return *Uuid::parse(text);
  };
  const Uuid quiet = channel(100);
  const Uuid served = channel(101);
  ASSERT_TRUE(queue.push(event(served, 1)));
  auto early = queue.flush_next();
  ASSERT_TRUE(early);
  queue.mark_complete(served);
  for (int k = 0; k < 5; ++k) push_range(channel(k), 1000 * (k + 1), 1000 * (k + 1) + 200);
  const auto take = [&] {
    clock.advance(1s);
    auto batch = queue.flush_next();
    EXPECT_TRUE(batch);
    if (!batch) return Uuid{};
    queue.mark_complete(batch->channel_id);
    return batch->channel_id;
  };
  // Each busy channel has had a turn, one of them two.
  for (int turn = 0; turn < 6; ++turn) EXPECT_LT(take(), channel(5));
  ASSERT_TRUE(queue.push(event(served, 2)));
  clock.advance(1s);
  ASSERT_TRUE(queue.push(event(quiet, 3)));
  EXPECT_EQ(take(), served);
  EXPECT_EQ(take(), quiet);
  EXPECT_LT(take(), channel(5));
}

TEST_F(QueueTest, RetriesBackOffThenTheEleventhFailureDeadLetters) {
  const std::vector<int> expected_secs = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  push_range(kA, 0, 3);
  for (std::size_t i = 0; i < expected_secs.size(); ++i) {
    auto batch = queue.flush_next();
    ASSERT_TRUE(batch) << "attempt " << i + 1;
    const auto start = clock.now();
    ASSERT_FALSE(fail(std::move(*batch)));
    EXPECT_EQ(*queue.backoff_until(kA) - start, std::chrono::seconds(expected_secs[i]));
    EXPECT_EQ(queue.requeue_attempts(kA), i + 1);
    EXPECT_FALSE(queue.has_flushable_work());
    EXPECT_TRUE(queue.has_undispatched_work());
    clock.advance(std::chrono::seconds(expected_secs[i]));
  }
  log::Capture capture;
  auto batch = queue.flush_next();
  ASSERT_TRUE(batch);
  auto dead = fail(std::move(*batch));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->events.size(), 3u);
  ASSERT_EQ(capture.find("dead-lettering batch after 10 retries — discarding 3 events").size(), 1u);
  EXPECT_EQ(queue.requeue_attempts(kA), 0u);
  EXPECT_FALSE(queue.backoff_until(kA));
  // The next failure starts again at 5 s.
  push_range(kA, 100, 101);
  auto again = queue.flush_next();
  ASSERT_TRUE(again);
  const auto start = clock.now();
  ASSERT_FALSE(fail(std::move(*again)));
  EXPECT_EQ(*queue.backoff_until(kA) - start, 5s);
}

TEST_F(QueueTest, TheNextBackOffEndIsTheFirstThatHoldsWaitingWorkBack) {
  EXPECT_FALSE(queue.next_backoff_end());
  const auto t0 = clock.now();
  push_range(kA, 0, 1);
  ASSERT_FALSE(fail(std::move(*queue.flush_next())));  // back until t0 + 5 s
  clock.advance(2s);
  push_range(kB, 10, 11);
  ASSERT_FALSE(fail(std::move(*queue.flush_next())));  // back until t0 + 7 s
  EXPECT_EQ(queue.next_backoff_end(), t0 + 5s);
  // A channel whose failed turn is not yet complete is still in flight.
  const Uuid kC = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  push_range(kC, 20, 21);
  auto c = queue.flush_next();
  ASSERT_TRUE(c);
  ASSERT_FALSE(queue.requeue(std::move(*c)));
  EXPECT_EQ(queue.next_backoff_end(), t0 + 5s);
  clock.advance(3s);  // A's back-off has passed: A is flushable now
  EXPECT_EQ(queue.next_backoff_end(), t0 + 7s);
  queue.drain_channel(kB);
  EXPECT_FALSE(queue.next_backoff_end());
}

TEST_F(QueueTest, JitterStaysWithinAFifthOfTheBase) {
  EventQueue jittered(DedupMode::Queue, clock);  // the queue's own random source
  for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
    ASSERT_TRUE(jittered.push(event(kA, static_cast<int>(attempt))));
    auto batch = jittered.flush_next();
    ASSERT_TRUE(batch);
    const auto start = clock.now();
    ASSERT_FALSE(jittered.requeue(std::move(*batch)));
    jittered.mark_complete(kA);
    const auto delay = *jittered.backoff_until(kA) - start;
    const auto base = backoff_base(attempt);
    EXPECT_GE(delay, base * 4 / 5) << attempt;
    EXPECT_LE(delay, base * 6 / 5) << attempt;
    clock.advance(delay);
  }
}

TEST_F(QueueTest, ASuccessAfterTheBackOffResetsTheAttemptCount) {
  push_range(kA, 0, 1);
  ASSERT_FALSE(fail(std::move(*queue.flush_next())));
  clock.advance(5s);
  ASSERT_FALSE(fail(std::move(*queue.flush_next())));
  EXPECT_EQ(queue.requeue_attempts(kA), 2u);
  clock.advance(10s);
  ASSERT_TRUE(queue.flush_next());
  queue.mark_complete(kA);  // success: the back-off time has passed
  EXPECT_EQ(queue.requeue_attempts(kA), 0u);
  EXPECT_FALSE(queue.backoff_until(kA));
}

TEST_F(QueueTest, PuttingBackKeepsTheReturnedEventsAndDropsTheNewest) {
  push_range(kA, 0, 50);
  auto batch = queue.flush_next();
  ASSERT_TRUE(batch);
  push_range(kA, 1000, 1480);
  ASSERT_FALSE(queue.requeue(std::move(*batch)));
  EXPECT_EQ(queue.queued_len(kA), 500u);
  queue.mark_complete(kA);
  clock.advance(5s);
  auto again = queue.flush_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->events.front().event.id, id_of(0));
  EXPECT_EQ(again->events.back().event.id, id_of(49));
  // The 30 newest (1450..1479) are gone.
  queue.mark_complete(kA);
  std::vector<std::string> rest;
  while (auto b = queue.flush_next()) {
    for (auto& id : ids(b->events)) rest.push_back(id);
    queue.mark_complete(kA);
  }
  ASSERT_EQ(rest.size(), 450u);
  EXPECT_EQ(rest.back(), id_of(1449));
}

TEST_F(QueueTest, NoFreeAgentPutsTheBatchBackWithItsTimesAndNoBackOff) {
  push_range(kA, 0, 2);
  clock.advance(1s);
  push_range(kB, 10, 11);
  auto batch = queue.flush_next();
  ASSERT_EQ(batch->channel_id, kA);
  queue.requeue_preserve_timestamps(std::move(*batch));
  queue.mark_complete(kA);
  EXPECT_FALSE(queue.backoff_until(kA));
  // Its events kept their received times, so it is still first in line.
  auto again = queue.flush_next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->channel_id, kA);
  EXPECT_EQ(ids(again->events), (std::vector<std::string>{id_of(0), id_of(1)}));
}

TEST_F(QueueTest, CancelledEventsRideWithTheChannelsNextBatch) {
  push_range(kA, 0, 2);
  auto first = queue.flush_next();
  queue.requeue_as_cancelled(std::move(*first), true);
  queue.mark_complete(kA);
  push_range(kA, 2, 3);
  auto second = queue.flush_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(second->events), (std::vector<std::string>{id_of(2)}));
  EXPECT_EQ(ids(second->cancelled_events), (std::vector<std::string>{id_of(0), id_of(1)}));
  EXPECT_EQ(second->steer_framing, true);
  // Cancelled again, together with what it carried, before any new event.
  queue.requeue_as_cancelled(std::move(*second), false);
  queue.mark_complete(kA);
  push_range(kA, 3, 4);
  auto third = queue.flush_next();
  ASSERT_TRUE(third);
  EXPECT_EQ(ids(third->cancelled_events), (std::vector<std::string>{id_of(0), id_of(1), id_of(2)}));
  EXPECT_EQ(third->steer_framing, false);
}

TEST_F(QueueTest, CancelledEventsAloneAreDeliveredEvenWhileBackingOff) {
  // A failure leaves the channel backing off with nothing waiting, then a
  // cancelled turn's events arrive.
  ASSERT_FALSE(queue.requeue(FlushBatch{{}, {}, kA, std::nullopt}));
  push_range(kA, 1, 2);
  queue.requeue_as_cancelled(FlushBatch{{BatchEvent::from(event(kA, 0))}, {}, kA, std::nullopt}, false);
  ASSERT_TRUE(queue.take_event(kA, id_of(1)));
  ASSERT_TRUE(queue.backoff_until(kA));
  EXPECT_TRUE(queue.has_flushable_work());
  auto redelivery = queue.flush_next();
  ASSERT_TRUE(redelivery);
  EXPECT_EQ(ids(redelivery->events), (std::vector<std::string>{id_of(0)}));
  EXPECT_TRUE(redelivery->cancelled_events.empty());
  EXPECT_EQ(redelivery->steer_framing, false);
}

// A batch that carried cancelled events and is put back loses none of them:
// they wait again as cancelled events with their framing.
TEST_F(QueueTest, PuttingBackABatchKeepsItsCancelledEventsAndFraming) {
  struct Case {
    const char* name;
    bool failed;  // requeue (failed turn) or requeue_preserve_timestamps (no free agent)
  };
  for (const Case c : {Case{"failed turn", true}, Case{"no free agent", false}}) {
    SCOPED_TRACE(c.name);
    EventQueue q(DedupMode::Queue, clock);
    q.set_jitter_source([] { return 1.0; });
    ASSERT_TRUE(q.push(event(kA, 0)));
    auto first = q.flush_next();
    q.requeue_as_cancelled(std::move(*first), false);
    q.mark_complete(kA);
    ASSERT_TRUE(q.push(event(kA, 1)));
    auto second = q.flush_next();
    ASSERT_EQ(second->cancelled_events.size(), 1u);
    if (c.failed) {
      ASSERT_FALSE(q.requeue(std::move(*second)));
    } else {
      q.requeue_preserve_timestamps(std::move(*second));
    }
    q.mark_complete(kA);
    EXPECT_EQ(q.cancelled_len(kA), 1u);
    // While the failed channel backs off its cancelled events wait for it.
    if (c.failed) {
      EXPECT_FALSE(q.flush_next());
      clock.advance(5s);
    }
    auto again = q.flush_next();
    ASSERT_TRUE(again);
    EXPECT_EQ(ids(again->events), (std::vector<std::string>{id_of(1)}));
    EXPECT_EQ(ids(again->cancelled_events), (std::vector<std::string>{id_of(0)}));
    EXPECT_EQ(again->steer_framing, false);
  }
}

TEST_F(QueueTest, ExtendingMovesADeadlineOnlyLaterAndOnlyInFlight) {
  queue.set_in_flight_deadline(700s);
  queue.extend_in_flight_deadline(kA, 3600);  // not in flight
  EXPECT_FALSE(queue.in_flight_deadline_of(kA));
  push_range(kA, 0, 1);
  ASSERT_TRUE(queue.flush_next());
  const auto set_at_flush = *queue.in_flight_deadline_of(kA);
  EXPECT_EQ(set_at_flush, clock.now() + 700s);
  queue.extend_in_flight_deadline(kA, 10);  // now + 110 s: earlier
  EXPECT_EQ(*queue.in_flight_deadline_of(kA), set_at_flush);
  clock.advance(650s);  // the prompt goes out late
  log::Capture capture;
  queue.extend_in_flight_deadline(kA, 600);
  EXPECT_EQ(*queue.in_flight_deadline_of(kA), clock.now() + 700s);
  EXPECT_EQ(capture.find("extending in-flight deadline by 600s + 100s buffer").size(), 1u);
  clock.advance(100s);  // past the deadline set at flush_next
  EXPECT_FALSE(queue.has_flushable_work());
  EXPECT_TRUE(queue.is_in_flight(kA));
}

TEST_F(QueueTest, AnExpiredChannelIsReleasedWithItsLossReported) {
  queue.set_in_flight_deadline(60s);
  push_range(kA, 0, 2);
  ASSERT_TRUE(queue.flush_next());
  push_range(kA, 2, 4);
  clock.advance(60s);
  log::Capture capture;
  auto batch = queue.flush_next();
  ASSERT_TRUE(batch);
  auto bug = capture.find(
      "BUG: in-flight channel expired without mark_complete — auto-releasing; 2 dispatched event(s) orphaned");
  ASSERT_EQ(bug.size(), 1u);
  EXPECT_EQ(bug[0].field("lost_events"), "2");
  EXPECT_EQ(bug[0].field("deadline_secs"), "60");
  EXPECT_EQ(ids(batch->events), (std::vector<std::string>{id_of(2), id_of(3)}));
}

TEST_F(QueueTest, AChannelWhoseTurnRecordLivesIsNeverReleasedByItsDeadline) {
  bool record = true;
  queue.set_turn_record_probe([&](const Uuid& channel) { return record && channel == kA; });
  queue.set_in_flight_deadline(60s);
  push_range(kA, 0, 1);
  ASSERT_TRUE(queue.flush_next());
  push_range(kA, 1, 2);
  clock.advance(61s);
  log::Capture capture;
  EXPECT_FALSE(queue.flush_next());
  EXPECT_TRUE(queue.is_in_flight(kA));
  EXPECT_TRUE(capture
                  .find("BUG: in-flight channel expired without mark_complete — auto-releasing; 1 dispatched "
                        "event(s) orphaned")
                  .empty());
  record = false;  // the record went away without a completion
  clock.advance(61s);
  EXPECT_TRUE(queue.has_flushable_work());
}

// A running turn takes a waiting event out of the queue; what it does not
// deliver comes back into its publish-order place, ahead of everything
// newer, whenever it comes back.
TEST_F(QueueTest, EventsATurnTookComeBackInPublishOrder) {
  push_range(kA, 0, 1);
  ASSERT_TRUE(queue.flush_next());
  push_range(kA, 1, 4);
  auto two = queue.take_event(kA, id_of(2));
  ASSERT_TRUE(two);
  EXPECT_FALSE(queue.take_event(kA, id_of(2)));  // taken once
  EXPECT_FALSE(queue.take_event(kB, id_of(1)));
  auto one = queue.take_event(kA, id_of(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(queue.queued_len(kA), 1u);
  queue.put_back(kA, {std::move(*two), std::move(*one)});
  queue.mark_complete(kA);
  auto next = queue.flush_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(ids(next->events), (std::vector<std::string>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_FALSE(queue.has_undispatched_work());
}

// Events wait by created_at whatever order they came in; within one second
// they keep the order the queue took them in (a stored answer reaches it
// oldest first).
TEST_F(QueueTest, EventsWaitInPublishOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::int64_t>> pushed;  // event, created_at
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"newest first", {{3, 30}, {2, 20}, {1, 10}}, {1, 2, 3}},
      {"one second, taken order kept", {{5, 10}, {4, 10}, {6, 10}}, {5, 4, 6}},
      {"a late older one goes ahead of newer ones", {{1, 10}, {3, 30}, {2, 20}, {4, 30}}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue q(DedupMode::Queue, clock);
    for (const auto& [n, at] : c.pushed) ASSERT_TRUE(q.push(event(kA, n, at)));
    auto batch = q.flush_next();
    ASSERT_TRUE(batch);
    std::vector<std::string> expected;
    for (int n : c.expected) expected.push_back(id_of(n));
    EXPECT_EQ(ids(batch->events), expected);
  }
}

TEST_F(QueueTest, DrainingAnInFlightChannelKeepsItInFlight) {
  push_range(kA, 0, 1);
  ASSERT_TRUE(queue.flush_next());
  push_range(kA, 1, 3);
  EXPECT_EQ(queue.drain_channel(kA), (std::vector<std::string>{id_of(1), id_of(2)}));
  EXPECT_TRUE(queue.is_in_flight(kA));
  push_range(kA, 3, 4);
  EXPECT_FALSE(queue.flush_next());
  queue.mark_complete(kA);
  EXPECT_TRUE(queue.flush_next());
}

TEST_F(QueueTest, PruneForgetsPassedBackOffsAndIdleAttemptCounts) {
  push_range(kA, 0, 1);
  ASSERT_FALSE(fail(std::move(*queue.flush_next())));
  queue.prune();  // the back-off is still pending: nothing goes
  EXPECT_TRUE(queue.backoff_until(kA));
  clock.advance(6s);
  queue.prune();
  EXPECT_FALSE(queue.backoff_until(kA));
  // Its event still waits, so the count stays for the next failure.
  EXPECT_EQ(queue.requeue_attempts(kA), 1u);
  ASSERT_TRUE(queue.take_event(kA, id_of(0)));
  queue.prune();
  EXPECT_EQ(queue.requeue_attempts(kA), 0u);
}

}  // namespace
}  // namespace vorn::acp
