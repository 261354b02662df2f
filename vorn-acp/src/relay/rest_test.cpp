#include "vorn-acp/src/relay/rest.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/testing/http_server.hpp"
#include "vorn-acp/src/relay/bounded_query.hpp"

namespace vorn::acp::relay {
namespace {

namespace async = platform::async;
namespace testing = platform::testing;
using namespace std::chrono_literals;
using platform::json::Json;
using Steady = std::chrono::steady_clock;

// "/slow" answers after 30 s (far past every limit here), the rest at once.
testing::ScriptedHttpServer slow_server() {
  return testing::ScriptedHttpServer([](const testing::ReceivedRequest& req) {
    const std::string ok = testing::http_response(200, {{"Content-Type", "application/json"}}, "[]");
    if (req.target == "/slow/query") return testing::ScriptedAnswer{ok, 30000ms};
    return testing::ScriptedAnswer{ok};
  });
}

RestClient client_of(const std::string& base, LinkRuntime runtime) {
  return RestClient(base, std::nullopt, make_http_client(), *platform::nostr::SecretKey::generate(), runtime);
}

Json any_filter() { return *platform::json::parse(R"([{"kinds":[7]}])"); }

// A caller's limit ends its wait at the limit, and the request it abandons
// gives up its thread: a second request on the one thread is answered long
// before the first one's 30 s (or the client's 10 s), both for a query
// bounded in place and for query_within's task of its own.
TEST(RestClient, AnAbandonedRequestEndsAtTheBoundAndFreesItsThread) {
  for (const bool own_task : {false, true}) {
    SCOPED_TRACE(own_task ? "query_within" : "with_timeout");
    auto server = slow_server();
    asio::thread_pool blocking(1);
    RequestThreads requests(1);
    LinkRuntime runtime;
    runtime.pool = &blocking;
    runtime.requests = &requests;
    const RestClient slow = client_of(server.url("/slow"), runtime);
    const RestClient quick = client_of(server.url("/quick"), runtime);
    asio::io_context ctx;
    const auto began = Steady::now();
    const bool timed_out = async::block_on(ctx, [&]() -> async::awaitable<bool> {
      if (own_task) {
        auto answer = co_await query_within(slow, async::steady_clock(), 300ms, any_filter());
        co_return !answer && answer.error().kind == RelayError::Kind::Timeout;
      }
      auto answer = co_await async::with_timeout(slow.query(any_filter()), 300ms);
      co_return !answer;
    }());
    EXPECT_TRUE(timed_out);
    EXPECT_LT(Steady::now() - began, 3s);
    const auto second = Steady::now();
    auto answer = async::block_on(ctx, quick.query(any_filter()));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, Json::array());
    EXPECT_LT(Steady::now() - second, 5s) << "the abandoned request still held the thread";
    // On a loaded machine the bound can pass before the abandoned request
    // is even written; it is never sent twice.
    const auto requests_to = [&](const std::string& target) {
      const auto all = server.requests();
      return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.target == target; });
    };
    EXPECT_LE(requests_to("/slow/query"), 1) << "the abandoned request was not retried";
    EXPECT_EQ(requests_to("/quick/query"), 1);
  }
}

// Stopping the threads ends a request under way within about a second and
// sends none of those still waiting for a thread; their callers, still
// waiting, see the requests abandoned.
TEST(RestClient, StoppingTheRequestThreadsEndsWhatRunsAndDropsWhatWaits) {
  auto server = slow_server();
  asio::thread_pool blocking(1);
  auto requests = std::make_unique<RequestThreads>(1);
  LinkRuntime runtime;
  runtime.pool = &blocking;
  runtime.requests = requests.get();
  const RestClient slow = client_of(server.url("/slow"), runtime);
  asio::io_context ctx;
  int ended = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> async::awaitable<void> {
          auto answer = co_await slow.query(any_filter());
          EXPECT_FALSE(answer.has_value());
          ++ended;
        },
        asio::detached);
  }
  ctx.run_for(200ms);
  for (int i = 0; i < 100 && server.requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto began = Steady::now();
  requests->stop();
  EXPECT_LT(Steady::now() - began, 3s);
  requests.reset();
  ctx.restart();
  ctx.run_for(500ms);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Jobs that count themselves running, then wait until let go. Declared
// before the threads that run them: the jobs read it until those are joined.
struct HeldJobs {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int ended = 0;
  bool open = false;

  std::move_only_function<void()> job() {
    return [this] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      ++ended;
      cv.notify_all();
    };
  }
  bool wait_running(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  int running_now() {
    std::lock_guard lock(m);
    return running;
  }
  // Lets every job go; whether `n` of them have ended within the limit.
  bool release_and_wait_ended(int n) {
    std::unique_lock lock(m);
    open = true;
    cv.notify_all();
    return cv.wait_for(lock, 10s, [&] { return ended == n; });
  }
};

// Request threads start only as requests find every thread busy, never past
// the limit; a request posted after the stop is dropped unrun.
TEST(RequestThreads, AThreadStartsOnlyWhenEveryThreadIsBusy) {
  HeldJobs held;
  RequestThreads threads(2);
  EXPECT_EQ(threads.started(), 0u);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    threads.post([&] { done.set_value(); });
    done.get_future().wait();
    // The job's thread counts itself idle just after the job.
    for (int wait = 0; wait < 10000 && threads.idle() < threads.started(); ++wait) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threads.started(), 1u) << "one request at a time needs one thread";

  for (int i = 0; i < 3; ++i) threads.post(held.job());
  ASSERT_TRUE(held.wait_running(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held.running_now(), 2) << "a third job ran past the limit of two threads";
  ASSERT_TRUE(held.release_and_wait_ended(3));
  EXPECT_EQ(threads.started(), 2u);

  threads.stop();
  auto kept = std::make_shared<int>(0);
  bool ran_after_stop = false;
  threads.post([&, kept] { ran_after_stop = true; });
  EXPECT_FALSE(ran_after_stop);
  EXPECT_EQ(kept.use_count(), 1) << "the dropped job was not released";
}

// Threads started up front serve a burst without new ones, up to the limit;
// none start once the stop has begun.
TEST(RequestThreads, ThreadsStartedUpFrontServeABurst) {
  HeldJobs held;
  RequestThreads threads(3);
  threads.start(5);
  EXPECT_EQ(threads.started(), 3u) << "never past the limit";
  for (int wait = 0; wait < 10000 && threads.idle() < 3; ++wait) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(threads.idle(), 3u);

  for (int i = 0; i < 3; ++i) threads.post(held.job());
  // Let go before asserting, so that a failure still lets the threads join.
  const bool all_ran = held.wait_running(3);
  const bool all_ended = held.release_and_wait_ended(3);
  ASSERT_TRUE(all_ran) << "the burst waited for a thread";
  ASSERT_TRUE(all_ended);
  EXPECT_EQ(threads.started(), 3u);
  threads.stop();

  RequestThreads stopped(2);
  stopped.stop();
  stopped.start(2);
  EXPECT_EQ(stopped.started(), 0u);
}

}  // namespace
}  // namespace vorn::acp::relay
