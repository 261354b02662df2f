/*
 * Checks which input a select takes, what it leaves behind for the others, and how it ends when
 * inputs are quiet, closed or cancelled. Most tests wrap the select in a coroutine lambda that
 * returns the index or value taken, start it, and then send an item or advance the test clock to
 * wake it. Queue sizes, pending alarms and due ticks checked afterwards show that losing inputs
 * consumed nothing. The last test destroys an executor with waits pending and then uses the
 * primitives again.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async::testing {
namespace {

using Select = AsyncTest;

// Three queues, each holding one item.
struct Three {
  // Queue i holds the value i. The senders are kept in txs because a queue whose senders are gone
  // would report itself closed once empty.
  Three() {
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = unbounded<int>();
      (void)tx.send(i);
      txs.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
  }
  std::vector<UnboundedSender<int>> txs;
  std::vector<Receiver<int>> rxs;
};

// Without a start the plain select() runs, which looks from input 0; with one, the rotating form.
awaitable<std::size_t> pick(Three& q, std::optional<std::size_t> start) {
  if (start) {
    auto r = co_await select_rotating(*start, recv(q.rxs[0]), recv(q.rxs[1]), recv(q.rxs[2]));
    co_return r.index();
  }
  auto r = co_await select(recv(q.rxs[0]), recv(q.rxs[1]), recv(q.rxs[2]));
  co_return r.index();
}

TEST_F(Select, TakesTheFirstReadyInputInOrderAndLeavesTheOthersQueued) {
  struct Case {
    std::optional<std::size_t> start;
    std::size_t taken;
  };
  // A start beyond the last input wraps: 4 % 3 = 1, so input 1 is taken.
  for (const Case c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{4, 1}}) {
    SCOPED_TRACE(c.start ? std::to_string(*c.start) : "biased");
    Three q;
    auto r = start(pick(q, c.start));
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->get(), c.taken);
    // The taken queue must be empty and the other two must still hold their item.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(q.rxs[i].size(), i == c.taken ? 0u : 1u) << i;
  }
}

TEST_F(Select, RotationWrapsRoundToTheReadyInput) {
  // Only input 0 is ready; a start at 2 looks at 2, then wraps to 0.
  auto [tx0, rx0] = unbounded<int>();
  auto [tx2, rx2] = unbounded<int>();
  (void)tx0.send(7);
  auto r_body = [&]() -> awaitable<std::size_t> {
    // Polling goes 2, 0, 1. Input 2 is empty, input 0 is ready, so the timer at 1 is not reached
    // and the wait ends without arming anything.
    auto s = co_await select_rotating(2, recv(rx0), after(clock, 1h), recv(rx2));
    co_return s.index();
  };
  auto r = start(r_body());
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), 0u);
}

TEST_F(Select, WaitsUntilAnInputBecomesReady) {
  auto [tx, rx] = bounded<std::string>(4);
  auto [ctl_tx, ctl_rx] = unbounded<int>();
  auto r_body = [&]() -> awaitable<std::string> {
    auto s = co_await select(recv(ctl_rx), recv(rx), after(clock, 10s));
    switch (s.index()) {
      case 0:
        co_return "control";
      case 1:
        co_return *std::get<1>(s);
      case 2:
        co_return "timer";
      default:
        co_return "cancelled";
    }
  };
  auto r = start(r_body());
  // Half of the ten seconds pass, so the timer is not due, and with both queues empty the select
  // must still be waiting.
  advance(5s);
  EXPECT_FALSE(r->done());
  ASSERT_TRUE(tx.try_send("frame"));
  // The send only notifies the waiting select; run() lets it poll again and take the frame.
  run();
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), "frame");
  // The losing timer left no alarm behind.
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(Select, NamedArmsAreTakenInTheOrderOfTheirNames) {
  enum class Arm : std::size_t { First, Second, Timer };
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<std::string>();
  (void)tx_b.send("b");
  auto wait = [&]() -> awaitable<std::string> {
    auto r = co_await select_arms(arm<Arm::First>(recv(rx_a)), arm<Arm::Second>(recv(rx_b)),
                                  arm<Arm::Timer>(after(clock, 1s)));
    // Must come before arm_of(): a cancelled result has index 3 here, which matches no enumerator.
    if (cancelled(r)) co_return "cancelled";
    switch (arm_of<Arm>(r)) {
      case Arm::First:
        co_return "first " + std::to_string(*get<Arm::First>(r));
      case Arm::Second:
        co_return "second " + *get<Arm::Second>(r);
      case Arm::Timer:
        co_return "timer";
    }
    // Reached by no enumerator; it gives the coroutine a return value on every path after the
    // switch.
    co_return "none";
  };
  (void)tx_a.send(1);
  auto both = start(wait());
  ASSERT_TRUE(both->done());
  EXPECT_EQ(both->get(), "first 1");  // both ready: the first name wins
  // The first wait took the item of First and left "b" queued, so Second is now the first ready
  // arm.
  auto second = start(wait());
  ASSERT_TRUE(second->done());
  EXPECT_EQ(second->get(), "second b");
  // Both queues are empty but their senders are alive, so the receives stay pending and only the
  // timer can end this wait.
  auto timer = start(wait());
  EXPECT_FALSE(timer->done());
  advance(1s);
  ASSERT_TRUE(timer->done());
  EXPECT_EQ(timer->get(), "timer");
}

TEST_F(Select, DisabledAndQuietInputsAreNotTaken) {
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  (void)tx_a.send(1);
  {
    auto closed = std::move(tx_b);
  }
  // Set in the body of the awaitable, so it stays false as long as that coroutine is never run,
  // even though the awaitable itself is created.
  bool started = false;
  auto never = [&]() -> awaitable<int> {
    started = true;
    co_return 0;
  };
  auto r_body = [&]() -> awaitable<std::size_t> {
    // Input 0 is ready but disabled; input 1 is closed, and quiet under
    // values(); the deadline is absent; input 3 is a plain awaitable that
    // must not start. Only the timer can be taken.
    auto s = co_await select(when(false, recv(rx_a)), values(recv(rx_b)), deadline(clock, std::nullopt),
                             when(false, never()), after(clock, 3s));
    co_return s.index();
  };
  auto r = start(r_body());
  // The queued item of the disabled input must not end the wait, nor may the closed queue.
  EXPECT_FALSE(r->done());
  advance(3s);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), 4u);
  EXPECT_FALSE(started);
  // The disabled input was not polled either, so its item is still queued.
  EXPECT_EQ(rx_a.size(), 1u);
}

TEST_F(Select, AbsentReceiversAndIntervalsAreQuiet) {
  // Both optionals are empty, so recv() and tick() are built from a null pointer and count as
  // quiet, leaving the timer at index 2.
  std::optional<Receiver<int>> control;
  std::optional<Interval> typing;
  auto body = [&]() -> awaitable<std::size_t> {
    auto s = co_await select(recv(control), tick(typing), after(clock, 1s));
    co_return s.index();
  };
  auto r = start(body());
  advance(1s);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), 2u);

  auto [tx, rx] = unbounded<int>();
  (void)tx.send(3);
  // The same body runs again with both present. The item and the first tick are ready together,
  // and the receiver wins by standing first.
  control.emplace(std::move(rx));
  typing.emplace(clock, 3s);
  auto present = start(body());
  ASSERT_TRUE(present->done());
  EXPECT_EQ(present->get(), 0u);
}

TEST_F(Select, ClosedQueueIsReportedOnceWithoutValues) {
  auto [tx, rx] = unbounded<int>();
  {
    auto closed = std::move(tx);
  }
  auto r_body = [&]() -> awaitable<bool> {
    // Without values() a closed queue counts as ready and yields its error, so the select ends at
    // once instead of waiting for the timer.
    auto s = co_await select(recv(rx), after(clock, 1s));
    co_return s.index() == 0 && !std::get<0>(s) && std::get<0>(s).error().kind == RecvError::Closed;
  };
  auto r = start(r_body());
  ASSERT_TRUE(r->done());
  EXPECT_TRUE(r->get());
}

void select_nothing() {
  // Uses its own context instead of the fixture's, since this is a free function that runs to the
  // point where the process exits.
  asio::io_context io;
  auto [tx, rx] = unbounded<int>();
  auto body = [&]() -> awaitable<void> { co_await select(when(false, recv(rx))); };
  block_on(io, body());
}

TEST_F(Select, SelectWithEveryInputDisabledIsABug) {
  // The statement runs in a child process, so its exit does not end the test program. The text is
  // matched against what the child writes to stderr.
  EXPECT_EXIT(select_nothing(), ::testing::ExitedWithCode(101), "every input is disabled");
}

TEST_F(Select, AwaitableInputThatLosesIsCancelledAndWaitedFor) {
  auto [tx, rx] = unbounded<int>();
  // Tells three states apart: empty while the sleep has not ended, true when it ran its full time,
  // false when it was cut short.
  std::optional<bool> slept;
  auto sleeper = [&]() -> awaitable<void> { slept = co_await sleep_for(clock, 1h); };
  auto r_body = [&]() -> awaitable<std::size_t> {
    auto s = co_await select(recv(rx), sleeper());
    // By now the sleep has ended.
    EXPECT_TRUE(slept.has_value());
    co_return s.index();
  };
  auto r = start(r_body());
  EXPECT_FALSE(r->done());
  (void)tx.send(1);
  // Gives the cancelled sleep the turns it needs to end; the select returns only after that.
  run();
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), 0u);
  // The clock never moved, so the sleep can only have ended by cancellation.
  EXPECT_EQ(slept, false);
}

TEST_F(Select, AwaitableInputCanWin) {
  auto [tx, rx] = unbounded<int>();
  auto value_later = [&]() -> awaitable<std::string> {
    co_await sleep_for(clock, 2s);
    co_return "late";
  };
  auto r_body = [&]() -> awaitable<std::string> {
    // The sender stays alive and sends nothing, so the receive remains pending and the awaitable
    // wins when its two seconds are over. Its return value becomes the alternative at index 1.
    auto s = co_await select(recv(rx), value_later());
    if (s.index() != 1) co_return "wrong input";
    co_return std::get<1>(s);
  };
  auto r = start(r_body());
  advance(2s);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), "late");
}

TEST_F(Select, TickIsConsumedOnlyWhenTaken) {
  Interval ping(clock, 30s);  // first tick due at once
  auto [tx, rx] = unbounded<int>();
  (void)tx.send(1);
  auto first_body = [&]() -> awaitable<std::size_t> {
    // The receive stands first and is ready, so the tick is not polled and cannot be used up.
    auto s = co_await select(recv(rx), tick(ping));
    co_return s.index();
  };
  auto first = start(first_body());
  ASSERT_TRUE(first->done());
  EXPECT_EQ(first->get(), 0u);
  // The tick that lost is still due.
  EXPECT_EQ(ping.next_due(), clock.now());
  // The queue is empty now, so the tick that stayed due is taken. That moves the next one 30 s on,
  // while the clock has stood still.
  auto second_body = [&]() -> awaitable<std::size_t> {
    auto s = co_await select(recv(rx), tick(ping));
    co_return s.index();
  };
  auto second = start(second_body());
  ASSERT_TRUE(second->done());
  EXPECT_EQ(second->get(), 1u);
  EXPECT_EQ(ping.next_due(), clock.now() + 30s);
}

TEST_F(Select, MappedAndErasedInputs) {
  auto [tx, rx] = unbounded<int>();
  (void)tx.send(20);
  // The function gets the whole receive result, not just the value, so it must handle the error
  // too. Here 20 becomes 21. Branch<int> then hides the mapped type behind one that depends only
  // on int.
  Branch<int> erased = map(recv(rx), [](vorn::Result<int, RecvError> v) { return v ? *v + 1 : -1; });
  auto r_body = [&]() -> awaitable<int> {
    // The erased input owns its implementation through a unique_ptr, so it has to be moved in.
    auto s = co_await select(std::move(erased), after(clock, 1s));
    co_return s.index() == 0 ? std::get<0>(s) : 0;
  };
  auto r = start(r_body());
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->get(), 21);
}

TEST_F(Select, CancelledWhileWaitingTakesNothing) {
  auto [tx, rx] = unbounded<int>();
  TaskSet<std::size_t> tasks(ex());
  auto body = [&]() -> awaitable<std::size_t> {
    auto s = co_await select(recv(rx), after(clock, 1h));
    co_return s.index();
  };
  auto id = tasks.spawn(body());
  // Brings the task to its wait before the abort, so that the cancellation reaches a select that
  // is already armed.
  run();
  tasks.abort(id);
  run();
  (void)tx.send(5);
  run();
  auto done = tasks.try_join_next();
  ASSERT_TRUE(done);
  // The select saw the cancellation and returned Cancelled; the task then
  // reached its end, so it reports the value it returned.
  ASSERT_TRUE(done->result);
  // With two inputs the indexes 0 and 1 are theirs, and Cancelled stands behind them at 2.
  EXPECT_EQ(*done->result, 2u);
  // The item was sent after the abort and must still be queued, so the cancelled receive did not
  // take it.
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(clock.alarms(), 0u);
}

}  // namespace
}  // namespace vorn::platform::async::testing

namespace vorn::platform::async::testing {
namespace {

// Tasks still waiting when their executor is destroyed are dropped with it:
// their wait entries must leave the primitives' lists, or the next send
// would reach freed memory.
TEST(DroppedWaits, LeaveTheWaitListsOfThePrimitives) {
  // Declared outside the inner block so that the primitives outlive the context and can be used
  // after its waits are gone.
  auto [watch_tx, watch_rx] = watch(0);
  auto [queue_tx, queue_rx] = unbounded<int>();
  Semaphore semaphore(0);
  {
    asio::io_context ctx(1);
    // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure
    // alive for as long as the coroutine uses its captures.
    asio::co_spawn(
        ctx, [&]() -> awaitable<void> { (void)co_await select(changed(watch_rx), recv(queue_rx)); }, asio::detached);
    asio::co_spawn(ctx, [&]() -> awaitable<void> { (void)co_await watch_rx.changed(); }, asio::detached);
    asio::co_spawn(ctx, [&]() -> awaitable<void> { (void)co_await semaphore.acquire(); }, asio::detached);
    // Runs what is ready without blocking, which takes each coroutine to its wait. The closing
    // brace then destroys the context together with the suspended coroutines.
    ctx.poll();
  }
  // Each of these calls has to notify whoever is still listed as waiting, so an entry left by a
  // destroyed coroutine would be touched here.
  watch_tx.send(1);
  (void)queue_tx.send(2);
  semaphore.close();
  EXPECT_EQ(watch_rx.get(), 1);
}

}  // namespace
}  // namespace vorn::platform::async::testing
