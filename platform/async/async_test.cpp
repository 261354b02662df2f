/*
 * Drives coroutines on an io_context from the test's own thread, while blocking calls run on a
 * real thread pool. Coroutines advance only inside block_on, run_ready or run_for, so a test can
 * stop between steps and look at the state. A call is held midway by a mutex that the test locks
 * before starting it. The test must unlock that mutex before pool.join(), which waits for the
 * call. Where time limits expire, the clock is a ManualClock that run_for moves, so no real time
 * has to pass.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {
namespace {

using namespace std::chrono_literals;

TEST(WithTimeout, NonDefaultConstructibleResult) {
  // Without a default constructor, the result can pass through with_timeout and block_on only if
  // neither needs an empty value to fill in later.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto make = []() -> awaitable<NoDefault> { co_return NoDefault{3}; };
  asio::io_context ctx;
  auto r = block_on(ctx, with_timeout(make(), 1s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->v, 3);
}

TEST(WithTimeout, DurationText) {
  EXPECT_EQ(format_duration(0ms), "0 ms");
  EXPECT_EQ(format_duration(250ms), "250 ms");
  EXPECT_EQ(format_duration(30s), "30 s");
  // Not a whole number of seconds, so it stays in milliseconds; 30 s above is whole and changes
  // unit.
  EXPECT_EQ(format_duration(1500ms), "1500 ms");
  EXPECT_EQ((TimeoutError{10s}.message()), "timed out after 10 s");
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::io_context ctx;
  asio::thread_pool pool(2);
  const auto main_id = std::this_thread::get_id();
  std::thread::id work_id;
  std::thread::id resumed_id;
  // The move-only result also checks that the value is never copied on its way from the pool to
  // the test.
  auto task = [&]() -> awaitable<std::unique_ptr<int>> {
    auto v = co_await run_blocking(pool, [&] {
      work_id = std::this_thread::get_id();
      return std::make_unique<int>(42);
    });
    // Read after the co_await, when the coroutine is back on ctx, which block_on runs on the
    // test's thread.
    resumed_id = std::this_thread::get_id();
    co_return v;
  };
  auto v = block_on(ctx, task());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  EXPECT_NE(work_id, main_id);
  EXPECT_EQ(resumed_id, main_id);
  pool.join();
}

TEST(RunBlocking, VoidCallsAndExpectedResults) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  int calls = 0;
  auto task = [&]() -> awaitable<vorn::Result<int, std::string>> {
    co_await run_blocking(pool, [&] { ++calls; });
    // The error is an ordinary return value here, so it must arrive as "no" and not as an
    // exception.
    co_return co_await run_blocking(pool, [&]() -> vorn::Result<int, std::string> { return std::unexpected("no"); });
  };
  auto r = block_on(ctx, task());
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no");
  pool.join();
}

// A caller cancelled while its call blocks (a time limit passed, its task
// aborted) waits for the call to return and then ends; the return must not
// bring the process down, with a result or without.
TEST(RunBlocking, ACallerCancelledMidCallWaitsForItAndEndsQuietly) {
  struct Case {
    const char* name;
    bool returns_value;
    bool abort_task;  // else a time limit
  };
  const Case cases[] = {{"value, time limit", true, false},
                        {"void, time limit", false, false},
                        {"value, aborted task", true, true},
                        {"void, aborted task", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    // Two threads: a cancellation reaches the pool's coroutine on a thread
    // other than the one blocked in the call.
    asio::thread_pool pool(2);
    ManualClock clock;
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> finished = false;
    // `finished` is set only once the gate is open, so false proves that the call is still blocked
    // or has not begun.
    auto call = [&] {
      std::lock_guard wait_for_test(gate);
      finished = true;
    };
    bool resumed = false;
    auto op = [&]() -> awaitable<void> {
      if (c.returns_value) {
        EXPECT_EQ(co_await run_blocking(pool,
                                        [&] {
                                          call();
                                          return 7;
                                        }),
                  7);
      } else {
        co_await run_blocking(pool, call);
      }
      resumed = true;
    };
    std::optional<bool> timed_out;
    // Empty until with_timeout returns, then true or false. The EXPECT_FALSE below therefore
    // checks that there is no outcome yet, not that the outcome is false.
    auto bounded = [&]() -> awaitable<void> { timed_out = !(co_await with_timeout(clock, op(), 100ms)); };
    TaskSet<void> tasks(ctx.get_executor());
    if (c.abort_task) {
      const auto id = tasks.spawn(op());
      // Lets op() reach its wait on the pool, so that the abort meets a caller already waiting for
      // its call.
      run_ready(ctx);
      tasks.abort(id);
    } else {
      tasks.spawn(bounded());
      run_for(ctx, clock, 100ms);
      EXPECT_FALSE(timed_out) << "the caller waits for the call";
    }
    run_ready(ctx);
    EXPECT_FALSE(finished);
    hold.unlock();
    pool.join();
    EXPECT_TRUE(finished);
    // The pool has finished, but the caller still has to resume on ctx. The bound turns a task
    // that never ends into a failed check instead of a hang.
    for (int i = 0; i < 100 && !tasks.empty(); ++i) {
      run_ready(ctx);
      (void)tasks.try_join_next();
    }
    EXPECT_TRUE(tasks.empty());
    // Set after the co_await, so the cancelled caller must have resumed normally, in the value
    // cases with the 7.
    EXPECT_TRUE(resumed);
    // The limit passed at 100 ms, so the outcome is a timeout although the call did return in the
    // end.
    if (!c.abort_task) EXPECT_EQ(timed_out, true);
  }
}

TEST(SpawnBlocking, ACallerThatStopsWaitingLeavesTheCallRunning) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  ManualClock clock;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> finished = false;
  auto rx = spawn_blocking(pool, [&] {
    std::lock_guard wait_for_test(gate);
    finished = true;
    return 5;
  });
  auto wait = [&]() -> awaitable<bool> {
    // Only the wait on the one-shot is under the limit, so it can end while the gate still holds
    // the call.
    auto r = co_await with_timeout(clock, rx.recv(), 100ms);
    co_return !r.has_value();
  };
  // The time limit passes while the call is still blocked.
  bool timed_out = false;
  asio::co_spawn(ctx, wait(), [&](std::exception_ptr, bool t) { timed_out = t; });
  run_for(ctx, clock, 100ms);
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(finished);
  hold.unlock();
  pool.join();
  EXPECT_TRUE(finished);

  // Failures reach the receiver as a dropped sender.
  asio::thread_pool pool2(1);
  auto failed = spawn_blocking(pool2, []() -> int { throw std::runtime_error("bad"); });
  // Joining first settles the outcome, so try_recv needs no event loop.
  pool2.join();
  EXPECT_EQ(failed.try_recv().error().kind, RecvError::Closed);
  asio::thread_pool pool3(1);
  auto done = spawn_blocking(pool3, [] {});
  pool3.join();
  EXPECT_TRUE(done.try_recv());
}

TEST(BlockOn, ReturnsWhenTheTaskEndsEvenWithOtherWorkQueued) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  bool background_done = false;
  auto background = [&]() -> awaitable<void> {
    (void)co_await rx.recv();
    background_done = true;
  };
  // Queued ahead of the block_on task, so it is already waiting in recv() when that task ends.
  asio::co_spawn(ctx, background(), asio::detached);
  auto one = []() -> awaitable<int> { co_return 1; };
  EXPECT_EQ(block_on(ctx, one()), 1);
  EXPECT_FALSE(background_done);
  // The leftover work runs on the next call.
  auto feed = [&]() -> awaitable<void> {
    (void)tx.send(1);
    co_return;
  };
  block_on(ctx, feed());
  // block_on may stop ctx before the receiver woken by the send has run, so it gets a further run
  // here.
  run_ready(ctx);
  EXPECT_TRUE(background_done);
}

}  // namespace
}  // namespace vorn::platform::async
