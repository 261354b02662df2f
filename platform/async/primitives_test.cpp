/*
 * Exercises one-shots, watches, broadcasts, semaphores, clocks with their tickers and time limits,
 * and signal waits. Most tests start a coroutine, check that it is still pending, cause the event
 * it waits for, drive the fixture's context with run() or its manual clock with advance(), and
 * check done() before reading get(). Ready operations finish inside start() without a run. The
 * suite names are aliases of one fixture, so they only group the tests. Threads and the steady
 * clock appear just where real concurrency or real time is the point.
 */
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"

namespace vorn::platform::async::testing {
namespace {

using OneShot = AsyncTest;
using Watch = AsyncTest;
using Broadcast = AsyncTest;
using Semaphores = AsyncTest;
using Clocks = AsyncTest;

TEST_F(OneShot, DeliversTheValueOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    auto got = start(rx.recv());
    EXPECT_FALSE(got->done());
    // send() stores the value in the shared state and notifies the readers; the pending recv()
    // takes it when run() resumes the coroutine.
    ASSERT_TRUE(tx.send("ack"));
    run();
    ASSERT_TRUE(got->done());
    EXPECT_EQ(got->get(), "ack");
    // Taken once; afterwards the one-shot is over.
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto got = start(rx.recv());
    {
      // Moving an end into a scoped local destroys it early, which a structured binding cannot do
      // by itself. The local's destructor clears the sender flag and notifies the reader; the
      // moved-from tx holds no state, so its own destructor does nothing later.
      auto dropped = std::move(tx);
    }
    run();
    ASSERT_TRUE(got->done());
    EXPECT_EQ(got->get().error().kind, RecvError::Closed);
  }
}

TEST_F(OneShot, SenderSeesTheReceiverGo) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  // With the receiver flag already cleared, send() stores nothing and returns the argument as the
  // error, so the caller gets its 5 back.
  auto r = tx.send(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 5);
}

TEST_F(Watch, ReceiversSeeTheLatestValueAndSkipIntermediateOnes) {
  // The initial value counts as seen, so changed() waits for the first send.
  auto [tx, rx] = watch(0);
  auto second = rx;  // copies start with the same view
  EXPECT_FALSE(rx.has_changed());
  auto got = start(rx.changed());
  EXPECT_FALSE(got->done());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // Both sends land before the woken coroutine gets to run, so it reads 2 and never sees 1.
  run();
  ASSERT_TRUE(got->done());
  EXPECT_EQ(got->get(), 2);
  EXPECT_FALSE(rx.has_changed());
  // What has been seen is tracked per receiver: rx taking the 2 leaves it unseen for the copy.
  EXPECT_TRUE(second.has_changed());
  EXPECT_EQ(*second.try_recv(), 2);
  EXPECT_EQ(tx.get(), 2);

  // A late subscriber starts with the current value marked as seen; it can read 2 but is not told
  // of a change.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), 2);
}

TEST_F(Watch, ClosesWhenTheLastSenderGoesAfterTheLastChangeIsSeen) {
  auto [tx, rx] = watch(std::string("running"));
  // The watch closes only when both senders are gone, so each is destroyed below.
  auto tx2 = tx;
  tx.send("stopping");
  {
    auto a = std::move(tx);
  }
  {
    auto b = std::move(tx2);
  }
  // The change sent before the close is still unseen and comes first; only the next wait reports
  // Closed. Neither needs a run() because both answers are ready at once.
  auto first = start(rx.changed());
  EXPECT_EQ(first->get(), "stopping");
  auto then = start(rx.changed());
  EXPECT_EQ(then->get().error().kind, RecvError::Closed);
  // A send without receivers keeps the value and says so.
  auto [lonely_tx, lonely_rx] = watch(1);
  {
    auto gone = std::move(lonely_rx);
  }
  EXPECT_FALSE(lonely_tx.send(2));
  EXPECT_EQ(lonely_tx.get(), 2);
}

TEST_F(Watch, ChangedInputGoesQuietWhenClosed) {
  auto [tx, rx] = watch(0);
  {
    auto gone = std::move(tx);
  }
  auto body = [&]() -> awaitable<std::size_t> {
    // Index 1 is the timer, the second input. If the closed watch counted as ready, select would
    // finish at once with index 0 instead of waiting out the second.
    auto s = co_await select(values(changed(rx)), after(clock, 1s));
    co_return s.index();
  };
  auto r = start(body());
  EXPECT_FALSE(r->done());
  advance(1s);
  EXPECT_EQ(r->get(), 1u);
}

TEST_F(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  auto tx = broadcast<int>(8);
  // send() returns how many receivers the value went to. This 0 is not kept for later subscribers,
  // whose first value is 1.
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(*rx->try_recv(), 1);
    EXPECT_EQ(*rx->try_recv(), 2);
    EXPECT_EQ(rx->try_recv().error().kind, RecvError::Empty);
  }
  {
    auto gone = std::move(tx);
  }
  EXPECT_EQ(a.try_recv().error().kind, RecvError::Closed);
}

TEST_F(Broadcast, LaggingReceiverIsToldHowManyItLostAndGoesOnWithTheOldestKept) {
  auto tx = broadcast<int>(3);
  auto slow = tx.subscribe();
  // Five values into three slots leave 3, 4 and 5, so 1 and 2 are lost. The receiver first gets
  // one Lagged error with skipped = 2, then continues at 3.
  for (int i = 1; i <= 5; ++i) tx.send(i);
  auto lag = start(slow.recv());
  ASSERT_TRUE(lag->done());
  ASSERT_FALSE(lag->get());
  EXPECT_EQ(lag->get().error().kind, RecvError::Lagged);
  EXPECT_EQ(lag->get().error().skipped, 2u);
  EXPECT_EQ(lag->get().error().message(), "lagged behind; 2 values lost");
  for (int want : {3, 4, 5}) EXPECT_EQ(*slow.try_recv(), want);
}

TEST_F(Broadcast, ValuesFromOtherThreadsWakeTheReceiver) {
  // The capacity must exceed the 3 * 1000 values sent, since the context runs only after the
  // threads are joined. With less room the receiver would lag, and the loop below ends on any
  // error, giving too small a sum.
  auto tx = broadcast<int>(10000);
  auto rx = tx.subscribe();
  auto body = [&]() -> awaitable<long> {
    long total = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      total += *v;
    }
    co_return total;
  };
  auto sum = start(body());
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      // Each thread owns a copy of the sender. Those copies and the original must all be gone
      // before recv() reports Closed and the summing loop ends.
      threads.emplace_back([tx]() mutable {
        for (int i = 1; i <= 1000; ++i) tx.send(i);
      });
    }
    {
      auto gone = std::move(tx);
    }
    for (auto& t : threads) t.join();
  }
  // A context that ran out of work stays stopped, and run() would return at once without
  // restart().
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(sum->done());
  EXPECT_EQ(sum->get(), 3L * 1000 * 1001 / 2);
}

TEST_F(Semaphores, PermitsGoToWaitersInTurnAndComeBackOnRelease) {
  Semaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(sem.try_acquire().error().kind, AcquireError::NoPermit);
  auto a = start(sem.acquire());
  auto b = start(sem.acquire());
  EXPECT_FALSE(a->done() || b->done());
  // The freed permit goes to a, which asked first; b stays pending until a's permit is destroyed.
  first->release();
  run();
  ASSERT_TRUE(a->done());
  EXPECT_FALSE(b->done());
  {
    // Moves the permit out of the result so that the end of this scope gives it back.
    auto done = std::move(*a->get());
  }
  run();
  ASSERT_TRUE(b->done());
  EXPECT_TRUE(b->get());
  EXPECT_EQ(sem.available(), 0u);
  {
    auto done = std::move(*b->get());
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(Semaphores, TimedAcquireGivesUpAtTheLimit) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto timed = start(sem.acquire_for(clock, 100ms));
  advance(99ms);
  EXPECT_FALSE(timed->done());
  advance(1ms);
  ASSERT_TRUE(timed->done());
  EXPECT_EQ(timed->get().error().kind, AcquireError::Timeout);
  EXPECT_EQ(timed->get().error().message(), "timed out waiting for a permit");
  // The waiter that gave up is gone: the permit goes to no one.
  held->release();
  EXPECT_EQ(sem.available(), 1u);
  // The permit is free, so this finishes without any advance of the clock.
  auto quick = start(sem.acquire_for(clock, 100ms));
  ASSERT_TRUE(quick->done());
  EXPECT_TRUE(quick->get());
}

TEST_F(Semaphores, PermitReleasedOnAnotherThreadWakesTheWaiter) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto waiting = start(sem.acquire());
  std::thread([p = std::move(*held)]() mutable { p.release(); }).join();
  ctx.restart();
  // run_one() blocks until a handler has run, so the wake-up from the other thread is not missed;
  // run() then finishes whatever is ready.
  ctx.run_one();
  run();
  ASSERT_TRUE(waiting->done());
  EXPECT_TRUE(waiting->get());
}

TEST_F(Semaphores, CloseFailsWaitersButKeepsPermitsOut) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto waiting = start(sem.acquire());
  sem.close();
  run();
  ASSERT_TRUE(waiting->done());
  EXPECT_EQ(waiting->get().error().kind, AcquireError::Closed);
  // Closed takes precedence over NoPermit, although the only permit is still out.
  EXPECT_EQ(sem.try_acquire().error().kind, AcquireError::Closed);
  EXPECT_TRUE(*held);
}

TEST_F(Clocks, RunForFiresChainedTimersInOrder) {
  std::vector<std::pair<int, Clock::time_point>> fired;
  const auto t0 = clock.now();
  // A lambda coroutine reads its captures through the lambda object, so the lambda is named here
  // to outlive the suspended coroutine.
  auto chain = [&]() -> awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      co_await sleep_for(clock, 10s);
      fired.emplace_back(i, clock.now());
    }
  };
  auto done = start(chain());
  // One jump must stop at each alarm on the way: the sleeper wakes at 10 s, reads that time, and
  // sets its next alarm from there. It fires at 10 s and 20 s, and the third sleep stays pending
  // until 30 s.
  advance(25s);
  EXPECT_FALSE(done->done());
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].second, t0 + 10s);
  EXPECT_EQ(fired[1].second, t0 + 20s);
  advance(5s);
  EXPECT_TRUE(done->done());
  EXPECT_EQ(clock.now(), t0 + 30s);
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(Clocks, IntervalHandlesLateTicksByItsRule) {
  // Period 10 s, first tick at once; the taker is 25 s late before taking
  // ticks again.
  struct Case {
    MissedTicks rule;
    std::vector<int> due_offsets;  // seconds after the start, of the ticks taken at +25 s
    int next_offset;
  };
  // The tick at 0 is taken on time, so at +25 s the one due at 10 is always given. Burst also
  // gives 20 and goes on at 30; Delay counts a period from the taking, 25 + 10 = 35; Skip drops 20
  // and returns to the grid at 30.
  const std::vector<Case> cases = {
      {MissedTicks::Burst, {10, 20}, 30},
      {MissedTicks::Delay, {10}, 35},
      {MissedTicks::Skip, {10}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    ManualClock local;
    const auto t0 = local.now();
    Interval iv(local, 10s, c.rule);
    ASSERT_EQ(iv.try_tick(), t0);
    EXPECT_FALSE(iv.try_tick());
    local.advance(25s);
    std::vector<int> taken;
    while (auto t = iv.try_tick()) taken.push_back(static_cast<int>((*t - t0) / 1s));
    EXPECT_EQ(taken, c.due_offsets);
    EXPECT_EQ(iv.next_due(), t0 + std::chrono::seconds(c.next_offset));
  }
}

TEST_F(Clocks, IntervalTickWaitsForTheNextDueInstant) {
  Interval iv(clock, 30s, clock.now() + 30s);
  auto t = start(iv.tick());
  advance(29s);
  EXPECT_FALSE(t->done());
  advance(1s);
  ASSERT_TRUE(t->done());
  EXPECT_EQ(t->get(), clock.now());
}

// A ticker keeps an interval's schedule and rules from one alarm set once,
// however many ticks it gives and however late they are taken.
TEST_F(Clocks, ATickerTicksOnItsGridFromOneAlarm) {
  struct Case {
    MissedTicks rule;
    std::vector<int> taken_late;  // ms after the start, of the ticks taken at +115 ms
  };
  for (const Case& c : {Case{MissedTicks::Burst, {80, 100}}, Case{MissedTicks::Skip, {80}}}) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    // alarms_set() keeps counting across both cases, which share the clock, so the difference is
    // compared; alarms() is the number still pending.
    const std::size_t set_before = clock.alarms_set();
    const auto t0 = clock.now();
    std::vector<int> on_time;
    {
      Ticker ticks(ex(), clock, 20ms, t0, c.rule);
      auto first = start(ticks.tick());
      ASSERT_TRUE(first->done()) << "the first tick is due at once";
      EXPECT_EQ(first->get(), t0);
      for (int i = 1; i <= 3; ++i) {
        auto next = start(ticks.tick());
        advance(19ms);
        EXPECT_FALSE(next->done());
        advance(1ms);
        ASSERT_TRUE(next->done());
        on_time.push_back(static_cast<int>((*next->get() - t0) / 1ms));
      }
      EXPECT_EQ(on_time, (std::vector<int>{20, 40, 60}));
      // Taken 35 ms after the tick at 80 ms was due.
      advance(55ms);
      std::vector<int> taken;
      while (auto t = ticks.try_tick()) taken.push_back(static_cast<int>((*t - t0) / 1ms));
      // The clock stands at 60 + 55 = 115 ms, with 80 and 100 overdue. Burst gives both, Skip only
      // 80, and both go on at 120.
      EXPECT_EQ(taken, c.taken_late);
      EXPECT_EQ(ticks.next_due(), t0 + 120ms);
      EXPECT_EQ(clock.alarms_set() - set_before, 1u) << "one alarm for every tick";
      // A wait raced against a time limit (whose alarm is its own).
      auto raced = start(with_timeout(clock, ticks.tick(), 10ms));
      advance(5ms);
      ASSERT_TRUE(raced->done());
      ASSERT_TRUE(raced->get());
      // The outer result is the time limit's, the inner one the tick's. The tick at 120 ms comes 5
      // ms into the 10 ms limit.
      EXPECT_EQ(**raced->get(), t0 + 120ms);
      EXPECT_EQ(clock.alarms(), 1u);
    }
    EXPECT_EQ(clock.alarms(), 0u) << "gone with the ticker";
  }
}

TEST_F(Clocks, ACancelledTickWaitTakesNoTick) {
  Ticker ticks(ex(), clock, 20ms, clock.now() + 20ms, MissedTicks::Skip);
  auto raced = start(with_timeout(clock, ticks.tick(), 10ms));
  // The limit cancels the wait at 10 ms, before the tick due at 20 ms.
  advance(10ms);
  ASSERT_TRUE(raced->done());
  EXPECT_FALSE(raced->get());
  advance(10ms);
  EXPECT_TRUE(ticks.try_tick()) << "the tick the cancelled wait was for is still there";
}

// On the steady clock the alarm is the kernel's: ticks come a period
// apart, on the grid from the first, however long the taker takes.
TEST(SteadyTicker, TicksAPeriodApartOnTheProcessClock) {
  asio::io_context ctx;
  const auto period = 15ms;
  const auto t0 = steady_clock().now();
  std::vector<Clock::time_point> due;
  std::vector<Clock::time_point> woke;
  // The lambda is a temporary holding the captures, so the coroutine must finish within this
  // expression, as block_on makes it do.
  block_on(ctx, [&]() -> awaitable<void> {
    Ticker ticks(co_await asio::this_coro::executor, steady_clock(), period, t0, MissedTicks::Skip);
    for (int i = 0; i < 6; ++i) {
      auto t = co_await ticks.tick();
      if (!t) co_return;
      due.push_back(*t);
      woke.push_back(steady_clock().now());
    }
  }());
  ASSERT_EQ(due.size(), 6u);
  for (std::size_t i = 1; i < due.size(); ++i) {
    // Skip may drop ticks on a slow machine, so the test asks for multiples of the period in
    // rising order, not for exact instants.
    EXPECT_EQ((due[i] - t0) % period, Clock::duration::zero()) << "tick " << i << " is on the grid";
    EXPECT_GT(due[i], due[i - 1]);
    EXPECT_GE(woke[i], due[i]) << "never early";
  }
}

TEST_F(Clocks, WithTimeoutOnTheManualClock) {
  auto slow = [&](Clock::duration d, int v) -> awaitable<int> {
    co_await sleep_for(clock, d);
    co_return v;
  };
  {
    auto r = start(with_timeout(clock, slow(1s, 7), 5s));
    advance(1s);
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->get(), 7);
  }
  {
    bool cancelled = false;
    // sleep_for yields a false result when cancelled. The flag shows that the timed-out coroutine
    // was resumed and ran to its end rather than being dropped.
    auto noting = [&]() -> awaitable<void> { cancelled = !co_await sleep_for(clock, 10s); };
    auto r = start(with_timeout(clock, noting(), 20ms));
    advance(20ms);
    ASSERT_TRUE(r->done());
    ASSERT_FALSE(r->get());
    EXPECT_EQ(r->get().error().limit, 20ms);
    EXPECT_EQ(r->get().error().message(), "timed out after 20 ms");
    EXPECT_TRUE(cancelled);
  }
  {
    // Finishing as the limit passes: the result wins.
    auto r = start(with_timeout(clock, slow(5s, 3), 5s));
    advance(5s);
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->get(), 3);
  }
  // Whichever side wins, the loser's alarm must be withdrawn too.
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(Clocks, SteadyClockSleepsForReal) {
  // The one wall-clock wait: the real clock's alarms must fire at all.
  asio::io_context io;
  const auto start_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(block_on(io, sleep_for(steady_clock(), 5ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start_at, 5ms);
}

TEST_F(Clocks, SignalArrivesAsAValue) {
  // The handler must be in place before the raise, because the default action of SIGUSR1 ends the
  // process.
  auto got = start(wait_signal(SIGUSR1));
  EXPECT_FALSE(got->done());
  std::raise(SIGUSR1);
  ctx.restart();
  // The signal reaches the coroutine through the context, so this blocks until the first handler
  // has run.
  ctx.run_one();
  run();
  ASSERT_TRUE(got->done());
  EXPECT_EQ(got->get(), SIGUSR1);
}

}  // namespace
}  // namespace vorn::platform::async::testing
