// The pool's start against the scripted agent: an agent that never answers
// its handshake costs its slot with the handshake's own time-out.
#include "vorn-acp/src/harness/pool_startup.hpp"

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"

namespace vorn::acp::harness {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using namespace std::chrono_literals;

// The client's own limit on the initialize request ends at the instant the
// handshake's does (a minute each by default); whichever the wait sees
// first, the handshake's time-out, with its own limit, is what is reported.
TEST(PoolStartupTest, AnUnansweredHandshakeEndsAsTheHandshakesTimeOut) {
  asio::io_context ctx;
  async::ManualClock clock;
  log::Capture logs{log::Level::error};
  PoolStartup plan;
  plan.agent_command = "node";
  plan.agent_args = {std::string(VORN_SOURCE_DIR) + "/testing/agent/main.mjs", "--script-json",
                     R"({"initialize": {"noAnswer": true}})"};
  plan.initialize_limit = 5s;
  plan.client_options.clock = &clock;
  plan.client_options.timings.request_limit = 5s;
  std::optional<vorn::Result<AgentPool, std::string>> pool;
  asio::co_spawn(
      ctx, [&]() -> async::awaitable<void> { pool.emplace(co_await initialize_agent_pool(plan, std::nullopt)); },
      asio::detached);
  // Both limits are set once the request is written: the handshake's and
  // the client's wait for the answer.
  for (const auto until = std::chrono::steady_clock::now() + 30s; clock.alarms() < 2 && !pool;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the handshake never waited";
    ctx.restart();
    ctx.run_for(5ms);
  }
  ASSERT_FALSE(pool.has_value());
  clock.advance(plan.initialize_limit);
  for (const auto until = std::chrono::steady_clock::now() + 30s; !pool;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the start did not end";
    ctx.restart();
    ctx.run_for(5ms);
  }
  ASSERT_FALSE(pool->has_value());
  EXPECT_EQ(pool->error(), "all 1 agents failed to start — cannot continue");
  EXPECT_EQ(logs.find("agent timed out during init (5s)").size(), 1u) << logs.text();
  EXPECT_TRUE(logs.find("agent initialize failed: Request timeout — agent did not respond within 5s").empty());
}

}  // namespace
}  // namespace vorn::acp::harness
