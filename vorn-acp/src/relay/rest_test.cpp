#include "vorn-acp/src/relay/rest.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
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

// The harness's request threads, with one thread at most.
async::BlockingThreadsOptions one_request_thread() {
  auto options = request_thread_options(0);
  options.limit = 1;
  return options;
}

// A caller's limit ends its wait at the limit, and the request it abandons
// gives up its thread: a second request on the one thread is answered long
// before the first one's 30 s (or the client's 10 s), both for a query
// bounded in place and for query_within's task of its own.
TEST(RestClient, AnAbandonedRequestEndsAtTheBoundAndFreesItsThread) {
  for (const bool own_task : {false, true}) {
    SCOPED_TRACE(own_task ? "query_within" : "with_timeout");
    auto server = slow_server();
    // Before the threads: they are joined before the loop their answers go
    // to.
    asio::io_context ctx;
    asio::thread_pool blocking(1);
    async::BlockingThreads requests(one_request_thread());
    LinkRuntime runtime;
    runtime.pool = &blocking;
    runtime.requests = &requests;
    const RestClient slow = client_of(server.url("/slow"), runtime);
    const RestClient quick = client_of(server.url("/quick"), runtime);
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
  auto requests = std::make_unique<async::BlockingThreads>(one_request_thread());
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

}  // namespace
}  // namespace vorn::acp::relay
