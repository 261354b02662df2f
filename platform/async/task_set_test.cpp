/*
 * Exercises TaskSet and TaskHandle on the fixture's hand-run io_context and manual clock, so hours
 * of waiting pass without real time. A test spawns coroutines, steps them with run() or advance(),
 * then joins and checks whether they returned, threw or were aborted. Flags and counters set by
 * destructors inside the coroutine frames show when a frame is gone. The coroutine lambdas reach
 * their captures through the closure object, so closures and captured locals must outlive the
 * tasks started from them.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"

namespace vorn::platform::async::testing {
namespace {

using Tasks = AsyncTest;

// Placed as a local in a coroutine, it turns the flag true once that frame is unwound or
// destroyed. The flag must outlive the frame.
struct Guard {
  explicit Guard(bool* flag) : released(flag) {}
  ~Guard() { *released = true; }
  bool* released;
};

TEST_F(Tasks, JoinsInTheOrderTasksEnd) {
  TaskSet<int> set(ex());
  auto after = [&](Clock::duration d, int v) -> awaitable<int> {
    co_await sleep_for(clock, d);
    co_return v;
  };
  // Spawned first but ending last (3 s against 1 s), so spawn order and end order differ and the
  // check below can tell them apart.
  const TaskId slow = set.spawn(after(3s, 3));
  const TaskId fast = set.spawn(after(1s, 1));
  EXPECT_EQ(set.size(), 2u);
  std::vector<std::pair<TaskId, int>> order;
  auto joiner = [&]() -> awaitable<void> {
    while (auto e = co_await set.join_next()) order.emplace_back(e->id, *e->result);
  };
  // The joiner parks in join_next() while both tasks sleep. Advancing 5 s covers both ends, and
  // the empty set then yields nothing, which ends its loop.
  auto done = start(joiner());
  advance(5s);
  ASSERT_TRUE(done->done());
  EXPECT_EQ(order, (std::vector<std::pair<TaskId, int>>{{fast, 1}, {slow, 3}}));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.try_join_next());
}

TEST_F(Tasks, EscapedExceptionIsReportedAsPanicWithItsText) {
  TaskSet<> set(ex());
  // The co_return after the throw is what makes this lambda a coroutine. Without it the exception
  // would leave boom() at the call, before spawn() had a task.
  auto boom = []() -> awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  const TaskId id = set.spawn(boom());
  run();
  auto e = set.try_join_next();
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->result);
  EXPECT_EQ(e->result.error().kind, TaskFailure::Panicked);
  EXPECT_EQ(e->result.error().text, "boom");
  EXPECT_EQ(e->result.error().message(), "task " + std::to_string(id) + " panicked: boom");
}

// Everything a task may be waiting on when it is aborted.
struct Waits {
  // One item fills the queue of capacity 1, so a send must wait. One item in the queue of capacity
  // 2 leaves one slot, so reserve(2) must wait.
  explicit Waits(ManualClock& c) : clock(c) {
    (void)full.first.try_send(0);
    (void)half.first.try_send(0);
  }
  // Stays ahead of `every`, whose initialiser reads it: members are initialised in declaration
  // order.
  ManualClock& clock;
  std::pair<Sender<int>, Receiver<int>> empty = bounded<int>(1);
  std::pair<Sender<int>, Receiver<int>> full = bounded<int>(1);
  std::pair<Sender<int>, Receiver<int>> half = bounded<int>(2);
  Sender<int>& half_tx = half.first;
  Semaphore none{0};
  std::pair<OneShotSender<int>, OneShotReceiver<int>> shot = oneshot<int>();
  // Holding the sender too keeps changed() waiting: with no sender left it would end with Closed.
  // The receiver has already seen version 0, the initial value.
  std::pair<WatchSender<int>, WatchReceiver<int>> watched = watch(0);
  BroadcastSender<int> feed = broadcast<int>(4);
  BroadcastReceiver<int> fed = feed.subscribe();
  Interval every{clock, 1h, clock.now() + 1h};
};

TEST_F(Tasks, AbortEndsATaskInAnyWaitAndReleasesItsFrame) {
  Waits w(clock);
  using Wait = std::function<awaitable<void>()>;
  auto ignore = [](auto op) -> awaitable<void> { (void)co_await std::move(op); };
  // Holds factories, not awaitables: an awaitable can be awaited once, while the task below asks
  // for a new one on each pass of its loop.
  const std::vector<std::pair<const char*, Wait>> cases = {
      {"queue recv", [&] { return ignore(w.empty.second.recv()); }},
      {"queue send", [&] { return ignore(w.full.first.send(1)); }},
      {"reserve", [&] { return ignore(w.half_tx.reserve(2)); }},
      {"sleep", [&] { return ignore(sleep_for(clock, 1h)); }},
      {"acquire", [&] { return ignore(w.none.acquire()); }},
      {"acquire_for", [&] { return ignore(w.none.acquire_for(clock, 1h)); }},
      {"oneshot", [&] { return ignore(w.shot.second.recv()); }},
      {"watch", [&] { return ignore(w.watched.second.changed()); }},
      {"broadcast", [&] { return ignore(w.fed.recv()); }},
      {"tick", [&] { return ignore(w.every.tick()); }},
      {"select", [&] { return ignore(select(recv(w.empty.second), after(clock, 1h))); }},
      {"with_timeout", [&] { return ignore(with_timeout(clock, w.empty.second.recv(), 1h)); }},
      {"asio timer",
       [&]() -> awaitable<void> {
         // Runs on real time, so the manual clock never fires it. Its wait must return rather than
         // throw on abort, or went_on would stay false.
         asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await t.async_wait(use_nothrow);
       }},
  };
  for (const auto& [name, wait] : cases) {
    SCOPED_TRACE(name);
    TaskSet<> set(ex());
    bool released = false;
    bool went_on = false;
    auto task = [&](Wait op) -> awaitable<void> {
      Guard g(&released);
      // Has no exit of its own: after the aborted wait returns, the task can end only by unwinding
      // or by losing its frame, never by a normal return.
      for (;;) {
        co_await op();
        went_on = true;
      }
    };
    const TaskId id = set.spawn(task(wait));
    run();
    // Nothing to join means the task is still parked, so the abort meets it inside the wait.
    ASSERT_FALSE(set.try_join_next());
    set.abort(id);
    // A cancelled Waiter posts its completion to the executor, so the coroutine sees the abort
    // only when the context runs again.
    run();
    auto e = set.try_join_next();
    ASSERT_TRUE(e);
    ASSERT_FALSE(e->result);
    EXPECT_EQ(e->result.error().kind, TaskFailure::Cancelled);
    EXPECT_EQ(e->result.error().message(), "task " + std::to_string(id) + " was cancelled");
    EXPECT_TRUE(released);
    EXPECT_TRUE(went_on);  // the wait returned its Cancelled value first
  }
  EXPECT_EQ(clock.alarms(), 0u);
  // Nothing was taken from the primitives on the way.
  EXPECT_EQ(w.none.available(), 0u);
  // Capacity 2 less the one queued item: the aborted reserve(2) kept no slot.
  EXPECT_EQ(w.half_tx.free_slots(), 1u);
}

TEST_F(Tasks, AbortAfterTheEndKeepsTheResult) {
  TaskSet<int> set(ex());
  auto quick = []() -> awaitable<int> { co_return 4; };
  const TaskId id = set.spawn(quick());
  run();
  // The task ended in run(), so its result already sits in the set and the abort must leave the 4
  // in place.
  set.abort(id);
  auto e = set.try_join_next();
  ASSERT_TRUE(e && e->result);
  EXPECT_EQ(*e->result, 4);
}

TEST_F(Tasks, FailedTaskInputSkipsNormalEndsAndTakesTheFailure) {
  TaskSet<> set(ex());
  auto fine = []() -> awaitable<void> { co_return; };
  auto later_boom = [&]() -> awaitable<void> {
    co_await sleep_for(clock, 2s);
    throw std::runtime_error("late");
  };
  set.spawn(fine());
  set.spawn(fine());
  set.spawn(later_boom());
  auto waiter_body = [&]() -> awaitable<std::string> {
    auto s = co_await select(failed_task(set), after(clock, 10s));
    // Index 0 is the failure and index 1 the 10 s limit. The throw at 2 s comes first.
    if (s.index() != 0) co_return "no failure";
    co_return std::get<0>(s).text;
  };
  auto got = start(waiter_body());
  EXPECT_FALSE(got->done());
  EXPECT_EQ(set.size(), 1u);  // the two normal ends were taken on the way
  advance(2s);
  ASSERT_TRUE(got->done());
  EXPECT_EQ(got->get(), "late");
  EXPECT_TRUE(set.empty());

  // An empty set is a quiet input.
  auto empty_body = [&]() -> awaitable<std::size_t> {
    // As select inputs, both set branches stay pending on an empty set, so the 1 s limit wins with
    // index 2. Awaited directly, join_next() ends at once there.
    auto s = co_await select(failed_task(set), join_next(set), after(clock, 1s));
    co_return s.index();
  };
  auto quiet = start(empty_body());
  advance(1s);
  ASSERT_TRUE(quiet->done());
  EXPECT_EQ(quiet->get(), 2u);
}

TEST_F(Tasks, ShutdownAbortsAndWaitsForEveryTask) {
  TaskSet<> set(ex());
  int released = 0;
  auto forever = [&]() -> awaitable<void> {
    struct Count {
      int* n;
      ~Count() { ++*n; }
    } c{&released};
    co_await sleep_for(clock, 24h);
    // An aborted sleep returns normally, so after a single one the body would run to its end. The
    // second gives the abort a place to stop it.
    co_await sleep_for(clock, 24h);
  };
  for (int i = 0; i < 3; ++i) set.spawn(forever());
  run();
  auto down = start(set.shutdown());
  // Done without advancing the clock: shutdown did not sit out the 24 h sleeps.
  ASSERT_TRUE(down->done());
  EXPECT_EQ(released, 3);
  EXPECT_TRUE(set.empty());
}

TEST_F(Tasks, BackgroundTasksAreForgottenWhenTheyEndAndShutdownStillReachesThem) {
  TaskSet<int> set(ex());
  // Names of background tasks that got past their sleep without throwing; "failing" never gets
  // here.
  std::vector<std::string> ends;
  // `name` is taken by value so that it lives in the frame: a reference to the caller's temporary
  // would dangle after the sleep.
  auto background = [&](Clock::duration d, std::string name, bool fail) -> awaitable<int> {
    co_await sleep_for(clock, d);
    if (fail) throw std::runtime_error("boom");
    ends.push_back(name);
    co_return 0;
  };
  auto joined = [&](Clock::duration d, int v) -> awaitable<int> {
    co_await sleep_for(clock, d);
    co_return v;
  };
  (void)set.spawn_background(background(1s, "quick", false));
  (void)set.spawn_background(background(2s, "failing", true));
  const TaskId slow = set.spawn_background(background(1h, "slow", false));
  const TaskId counted = set.spawn(joined(3s, 7));
  // Background tasks count towards the size while they run.
  EXPECT_EQ(set.size(), 4u);
  advance(2s);
  // The ended background tasks, the failed one too, are gone without a join.
  EXPECT_EQ(set.size(), 2u);
  // The counted task ends at 3 s, one second from now, and the background failure is not offered
  // to a join.
  EXPECT_FALSE(set.try_join_next());
  EXPECT_TRUE(set.is_running(slow));
  advance(1s);
  auto e = set.try_join_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, counted);
  EXPECT_EQ(*e->result, 7);
  // A task that the slow one starts as it unwinds is aborted too.
  bool late_released = false;
  auto late = [&]() -> awaitable<int> {
    Guard g(&late_released);
    co_await sleep_for(clock, 1h);
    co_return 0;
  };
  // Calls `spawn` from its destructor, so the set gains a task while shutdown is already ending
  // the others. An exception leaving `spawn` would terminate the program.
  struct SpawnOnExit {
    std::function<void()> spawn;
    ~SpawnOnExit() { spawn(); }
  };
  auto unwinding = [&]() -> awaitable<int> {
    SpawnOnExit on_exit{[&] { (void)set.spawn_background(late()); }};
    co_await sleep_for(clock, 1h);
    co_return 0;
  };
  (void)set.spawn_background(unwinding());
  // Brings the task to its sleep, with on_exit built, before the shutdown starts.
  run();
  auto done = start(set.shutdown());
  ASSERT_TRUE(done->done());
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(late_released);
  // The slow one's wait ended at the shutdown, not an hour later.
  EXPECT_EQ(ends, (std::vector<std::string>{"quick", "slow"}));
}

TEST_F(Tasks, DestroyingTheSetAbortsItsTasks) {
  bool released = false;
  auto forever = [&]() -> awaitable<void> {
    Guard g(&released);
    co_await sleep_for(clock, 24h);
    co_await sleep_for(clock, 24h);
  };
  {
    TaskSet<> set(ex());
    set.spawn(forever());
    run();
  }
  // The frame unwinds on the context after the set is gone, so it takes another run() to see the
  // release.
  run();
  EXPECT_TRUE(released);
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(Tasks, HandleJoinsWithinALimitThenAborts) {
  bool released = false;
  auto stubborn = [&]() -> awaitable<int> {
    Guard g(&released);
    co_await sleep_for(clock, 24h);
    co_await sleep_for(clock, 24h);
    co_return 1;
  };
  TaskHandle<int> handle(ex(), stubborn());
  auto stop = [&]() -> awaitable<bool> {
    // The limit cancels the join, not the task, so the handle can still be aborted and joined a
    // second time.
    auto in_time = co_await with_timeout(clock, handle.join(), 5s);
    if (in_time) co_return false;
    handle.abort();
    auto ended = co_await handle.join();
    co_return !ended && ended.error().kind == TaskFailure::Cancelled;
  };
  auto stopped = start(stop());
  advance(4s);
  EXPECT_FALSE(stopped->done());
  EXPECT_FALSE(handle.is_finished());
  // Reaches the 5 s limit (4 s + 1 s). The abort and the second join then finish with no more
  // clock time.
  advance(1s);
  ASSERT_TRUE(stopped->done());
  EXPECT_TRUE(stopped->get());
  EXPECT_TRUE(released);
  EXPECT_TRUE(handle.is_finished());
}

// Unlike a TaskSet, whose destruction aborts its tasks, a TaskHandle only lets go of its task.
TEST_F(Tasks, DroppedHandleLetsTheTaskRunOn) {
  bool finished = false;
  auto body = [&]() -> awaitable<void> {
    co_await sleep_for(clock, 1s);
    finished = true;
  };
  {
    TaskHandle<> handle(ex(), body());
  }
  advance(1s);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vorn::platform::async::testing
