#include "platform/async/blocking_threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/async/timeout.hpp"

namespace vorn::platform::async::blocking_threads_test {
namespace {

using namespace std::chrono_literals;

// Waits, with a bound, until `done()` holds.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs that block until let go, counting those running and ended.
struct HeldJobs {
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t ended = 0;
  bool open = false;

  BlockingThreads::Job job() {
    return [this]() -> BlockingThreads::Answer {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++ended;
      cv.notify_all();
      return {};
    };
  }
  bool wait_running(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  std::size_t running_now() {
    std::lock_guard lock(m);
    return running;
  }
  // Lets every job go; whether `n` of them have ended within the bound.
  bool release_and_wait_ended(std::size_t n) {
    std::unique_lock lock(m);
    open = true;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return ended == n; });
  }
};

// A job that only reports its end.
BlockingThreads::Job counted(std::atomic<int>& done) {
  return [&done]() -> BlockingThreads::Answer {
    ++done;
    return {};
  };
}

BlockingThreadsOptions limited(std::size_t limit) {
  BlockingThreadsOptions options;
  options.limit = limit;
  return options;
}

TEST(ManualClockThreadWait, EndsWhenTheTimeComesOrWhenNotified) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool notified = false;
  std::vector<bool> outcomes;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // The time comes.
    outcomes.push_back(clock.wait_until(cv, lock, clock.now() + 10s));
    // A notification first (the waiter goes on waiting for its own flag).
    bool timed_out = false;
    while (!notified && !timed_out) timed_out = clock.wait_until(cv, lock, clock.now() + 10s);
    outcomes.push_back(timed_out);
    // A time already past.
    outcomes.push_back(clock.wait_until(cv, lock, clock.now() - 1s));
  });
  ASSERT_TRUE(eventually([&] { return clock.waiting_threads() == 1; }));
  clock.advance(9s);
  EXPECT_EQ(clock.waiting_threads(), 1u) << "woken before its time";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return clock.waiting_threads() == 1; }));
  {
    std::lock_guard lock(m);
    notified = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(clock.waiting_threads(), 0u);
}

// Calls made one after another, each answered on the caller's thread, need
// one thread; the answer comes once that thread counts itself free.
TEST(BlockingThreads, OneCallAtATimeStartsOneThread) {
  // Before the threads: they are joined before the loop their answers are
  // posted to goes.
  asio::io_context io;
  BlockingThreads threads(limited(4));
  EXPECT_EQ(threads.started(), 0u) << "a thread started before any call";
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    std::thread::id ran_on;
    const int got = block_on(io, [&]() -> awaitable<int> {
      const int value = co_await run_on(threads, [&] {
        ran_on = std::this_thread::get_id();
        return i * 2;
      });
      EXPECT_EQ(std::this_thread::get_id(), caller) << "the caller resumed off its own thread";
      co_return value;
    }());
    EXPECT_EQ(got, i * 2);
    EXPECT_NE(ran_on, caller) << "the call ran on the caller's thread";
  }
  EXPECT_EQ(threads.started(), 1u) << "one call at a time needs one thread";
}

TEST(BlockingThreads, AnExceptionReachesTheCaller) {
  for (const bool here : {false, true}) {
    auto options = limited(1);
    options.lone_calls_here = here;
    asio::io_context io;
    BlockingThreads threads(options);
    const std::string caught = block_on(io, [&]() -> awaitable<std::string> {
      try {
        co_await run_on(threads, []() -> int { throw std::runtime_error("boom"); });
      } catch (const std::runtime_error& e) {
        co_return e.what();
      }
      co_return "nothing thrown";
    }());
    EXPECT_EQ(caught, "boom") << "lone calls here: " << here;
  }
}

// With lone_calls_here, a call that nothing races runs on the caller's
// thread and starts none; one that a time limit or a parallel group could
// cancel, or one made while another runs, goes to a thread.
TEST(BlockingThreads, ALoneCallRunsOnTheCallersThread) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto options = limited(4);
  options.lone_calls_here = true;
  asio::io_context io;
  BlockingThreads threads(options);
  const auto caller = std::this_thread::get_id();
  const auto where = [&]() -> awaitable<bool> {
    co_return co_await run_on(threads, [&] { return std::this_thread::get_id() == caller; });
  };

  EXPECT_TRUE(block_on(io, where())) << "a lone call went to a thread";
  EXPECT_EQ(threads.started(), 0u);

  auto bounded = block_on(io, [&]() -> awaitable<bool> {
    auto r = co_await with_timeout(where(), 10s);
    co_return r && *r;
  }());
  EXPECT_FALSE(bounded) << "a call under a time limit blocked the loop its timer needs";

  auto both = block_on(io, [&]() -> awaitable<std::pair<bool, bool>> {
    auto [a, b] = co_await (where() && where());
    co_return std::pair{a, b};
  }());
  EXPECT_FALSE(both.first) << "a call of a parallel group ran on the caller's thread";
  EXPECT_FALSE(both.second) << "a call of a parallel group ran on the caller's thread";
  EXPECT_GE(threads.started(), 1u);

  // Another call under way (from elsewhere): this one does not jump it.
  HeldJobs held;
  threads.post(held.job());
  ASSERT_TRUE(held.wait_running(1));
  const bool here_while_busy = block_on(io, where());
  ASSERT_TRUE(held.release_and_wait_ended(1));
  EXPECT_FALSE(here_while_busy) << "a call ran here while another was under way";
}

// Calls that block together start threads up to the limit and no further;
// the ones past it wait for a free thread.
TEST(BlockingThreads, ConcurrentCallsReachTheLimitAndNoMore) {
  constexpr std::size_t kLimit = 4;
  BlockingThreads threads(limited(kLimit));
  HeldJobs held;
  for (std::size_t i = 0; i < kLimit + 2; ++i) threads.post(held.job());
  // Threads start inside post(); once each started one runs its call, a
  // call past the limit would show among those running.
  const bool settled = eventually([&] { return threads.idle() == 0 && held.running_now() == threads.started(); });
  const std::size_t running = held.running_now();
  const std::size_t started = threads.started();
  ASSERT_TRUE(held.release_and_wait_ended(kLimit + 2));
  ASSERT_TRUE(settled) << running << " calls ran on " << started << " threads";
  EXPECT_EQ(running, kLimit) << "a call ran past the limit";
  EXPECT_EQ(started, kLimit);
}

// Threads started up front serve a burst without new ones, up to the limit;
// none start once the stop has begun.
TEST(BlockingThreads, ThreadsStartedUpFrontServeABurst) {
  HeldJobs held;
  BlockingThreads threads(limited(3));
  threads.start(5);
  EXPECT_EQ(threads.started(), 3u) << "never past the limit";
  EXPECT_EQ(threads.idle(), 3u);
  for (int i = 0; i < 3; ++i) threads.post(held.job());
  const bool all_ran = held.wait_running(3);
  const bool all_ended = held.release_and_wait_ended(3);
  ASSERT_TRUE(all_ran) << "the burst waited for a thread";
  ASSERT_TRUE(all_ended);
  EXPECT_EQ(threads.started(), 3u);
  threads.stop();

  BlockingThreads stopped(limited(2));
  stopped.stop();
  stopped.start(2);
  EXPECT_EQ(stopped.started(), 0u);
}

// A stop lets the running call finish, drops the waiting one unrun (its
// state released) and refuses calls posted after it.
TEST(BlockingThreads, StopFinishesWhatRunsAndDropsWhatWaits) {
  BlockingThreads threads(limited(1));
  HeldJobs held;
  threads.post(held.job());
  ASSERT_TRUE(held.wait_running(1));
  auto waiting = std::make_shared<int>(0);
  std::atomic<bool> waiting_ran = false;
  threads.post([&, waiting]() -> BlockingThreads::Answer {
    waiting_ran = true;
    return {};
  });
  std::thread stopper([&] { threads.stop(); });
  // The stop has begun once it has taken the threads to join.
  const bool began = eventually([&] { return threads.started() == 0 && threads.stopping(); });
  ASSERT_TRUE(held.release_and_wait_ended(1));
  stopper.join();
  EXPECT_TRUE(began);
  EXPECT_FALSE(waiting_ran);
  EXPECT_EQ(waiting.use_count(), 1) << "the dropped call was not released";

  auto late = std::make_shared<int>(0);
  std::atomic<bool> late_ran = false;
  threads.post([&, late]() -> BlockingThreads::Answer {
    late_ran = true;
    return {};
  });
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(late.use_count(), 1);
}

// Threads beyond the kept ones end once they have waited retire_after for
// a call, on the pool's clock; a call before that keeps its thread; without
// retire_after they stay.
TEST(BlockingThreads, IdleThreadsRetireAfterTheirTime) {
  struct Case {
    std::optional<std::chrono::seconds> retire_after;
    std::size_t kept;
    std::size_t left;
  };
  for (const Case& c : {Case{10s, 0, 0}, Case{10s, 1, 1}, Case{10s, 4, 4}, Case{std::nullopt, 0, 4}}) {
    SCOPED_TRACE(::testing::Message() << "kept " << c.kept << ", retire after "
                                      << (c.retire_after ? c.retire_after->count() : -1) << " s");
    ManualClock clock;
    BlockingThreadsOptions options;
    options.limit = 4;
    options.kept = c.kept;
    options.clock = &clock;
    if (c.retire_after) options.retire_after = *c.retire_after;
    BlockingThreads threads(options);
    HeldJobs held;
    for (int i = 0; i < 4; ++i) threads.post(held.job());
    ASSERT_TRUE(held.wait_running(4));
    ASSERT_TRUE(held.release_and_wait_ended(4));
    ASSERT_TRUE(eventually([&] { return threads.idle() == 4; }));

    clock.advance(9s);
    EXPECT_EQ(threads.started(), 4u) << "a thread retired before its time";
    // One call in the last second: its thread waits its full time again.
    std::atomic<int> done = 0;
    threads.post(counted(done));
    ASSERT_TRUE(eventually([&] { return done == 1 && threads.idle() == 4; }));
    clock.advance(1s);
    const std::size_t others = c.retire_after ? std::max<std::size_t>(c.kept, 1) : 4;
    EXPECT_TRUE(eventually([&] { return threads.started() == others; }))
        << threads.started() << " threads left after the others' time";
    clock.advance(9s);
    EXPECT_TRUE(eventually([&] { return threads.started() == c.left; }))
        << threads.started() << " threads left at the end";
    // The threads left never retire: none waits on the clock any more, and
    // each the advance woke has decided.
    EXPECT_TRUE(eventually([&] { return clock.waiting_threads() == 0; }))
        << clock.waiting_threads() << " threads still wait on the clock";
    EXPECT_EQ(threads.started(), c.left) << "a thread went past its rule";

    // Calls after a retirement still run, on new threads as needed.
    HeldJobs again;
    for (int i = 0; i < 4; ++i) threads.post(again.job());
    const bool ran = again.wait_running(4);
    EXPECT_TRUE(again.release_and_wait_ended(4));
    EXPECT_TRUE(ran);
  }
}

// Under a trickle of calls the thread freed last takes the next one, so
// the rest go idle long enough to retire (handed round in turn, each
// thread would wait only a share of the time between calls).
TEST(BlockingThreads, ATrickleOfCallsKeepsOneThread) {
  ManualClock clock;
  BlockingThreadsOptions options;
  options.limit = 4;
  options.clock = &clock;
  options.retire_after = 8s;
  BlockingThreads threads(options);
  HeldJobs held;
  for (int i = 0; i < 4; ++i) threads.post(held.job());
  ASSERT_TRUE(held.wait_running(4));
  ASSERT_TRUE(held.release_and_wait_ended(4));
  ASSERT_TRUE(eventually([&] { return threads.idle() == 4; }));
  std::atomic<int> done = 0;
  for (int round = 1; round <= 16; ++round) {
    clock.advance(1s);
    threads.post(counted(done));
    ASSERT_TRUE(eventually([&] { return done == round && threads.idle() == threads.started(); }));
  }
  // The others were told their time had come; each may still be on its
  // way out.
  EXPECT_TRUE(eventually([&] { return threads.started() == 1; })) << threads.started() << " threads left";
}

}  // namespace
}  // namespace vorn::platform::async::blocking_threads_test
