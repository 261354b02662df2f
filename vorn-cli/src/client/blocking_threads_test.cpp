#include "vorn-cli/src/client/blocking_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"

namespace vorn::cli::client {
namespace {

using namespace std::chrono_literals;

// Calls made one after another, as most commands make them, each answered
// on the caller's thread.
TEST(BlockingThreadsTest, OneCallAtATimeStartsOneThread) {
  // The loop outlives the threads, as the client's does: a thread's post of
  // its answer wakes the loop after the answer is queued, so a loop destroyed
  // once the caller resumes could be woken after its end.
  asio::io_context io;
  BlockingThreads threads(4);
  EXPECT_EQ(threads.started(), 0u) << "a thread started before any call";
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    std::thread::id ran_on;
    const int got = platform::async::block_on(io, [&]() -> asio::awaitable<int> {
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

TEST(BlockingThreadsTest, AnExceptionReachesTheCaller) {
  asio::io_context io;
  BlockingThreads threads(1);
  const std::string caught = platform::async::block_on(io, [&]() -> asio::awaitable<std::string> {
    try {
      co_await run_on(threads, []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "boom");
}

// Calls that block together start threads up to the limit and no further;
// the one past it waits for a free thread.
TEST(BlockingThreadsTest, ConcurrentCallsReachTheLimitAndNoMore) {
  constexpr std::size_t kLimit = 4;
  BlockingThreads threads(kLimit);
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t ran = 0;
  bool open = false;
  for (std::size_t i = 0; i < kLimit + 1; ++i) {
    threads.post([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      ++ran;
      cv.notify_all();
      return std::move_only_function<void()>();
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == kLimit; }))
        << "only " << running << " calls ran together";
  }
  EXPECT_EQ(threads.started(), kLimit);
  std::this_thread::sleep_for(100ms);  // room for a thread past the limit to show
  {
    std::unique_lock lock(m);
    EXPECT_EQ(running, kLimit) << "a call ran past the limit";
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran == kLimit + 1; }));
  }
  EXPECT_EQ(threads.started(), kLimit);
}

// A stop lets the running call finish, drops the waiting one unrun (its
// state released) and refuses calls posted after it.
TEST(BlockingThreadsTest, StopFinishesWhatRunsAndDropsWhatWaits) {
  BlockingThreads threads(1);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
  bool finished = false;
  threads.post([&] {
    std::unique_lock lock(m);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    finished = true;
    return std::move_only_function<void()>();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
  auto waiting = std::make_shared<int>(0);
  bool waiting_ran = false;
  threads.post([&, waiting] {
    waiting_ran = true;
    return std::move_only_function<void()>();
  });
  std::thread stopper([&] { threads.stop(); });
  // The stop has begun once it has taken the threads to join.
  for (int wait = 0; wait < 10000 && threads.started() != 0; ++wait) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads.started(), 0u);
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(waiting_ran);
  EXPECT_EQ(waiting.use_count(), 1) << "the dropped call was not released";

  auto late = std::make_shared<int>(0);
  bool late_ran = false;
  threads.post([&, late] {
    late_ran = true;
    return std::move_only_function<void()>();
  });
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(late.use_count(), 1);
}

}  // namespace
}  // namespace vorn::cli::client
