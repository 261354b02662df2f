/*
 * Wires a pool, a queue and the state together for tests, with time under the test's control. The
 * harness builds its config first, gives it and the clocks to the state, then attaches the pool
 * and the queue.
 */
#pragma once
// Test support: the main loop's state around a pool of idle agents and an
// event queue on a manual clock.

#include <optional>
#include <string>

#include "platform/async/clock.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"

namespace vorn::acp::testing {

inline config::Config test_config(std::uint32_t agents) {
  config::Config c(test_key(1));
  c.agents = agents;
  c.max_turn_duration = 600;
  c.relay_url = "ws://relay.test";
  return c;
}

struct TestHarness {
  TestHarness(asio::io_context& ctx, std::uint32_t agents)
      : config(test_config(agents)),
        queue(config::DedupMode::Queue, clock),
        pool(make_pool(ctx, agents)),
        state(ctx.get_executor(), config, AgentLaunch{}, clock, wall) {
    // The deadline lies 100 seconds past the configured turn limit: 600 + 100 = 700.
    queue.set_in_flight_deadline(std::chrono::seconds(config.max_turn_duration + 100));
    state.attach(&pool, &queue);
  }

  static AgentPool make_pool(asio::io_context& ctx, std::uint32_t agents) {
    AgentPool::Slots slots;
    for (std::uint32_t i = 0; i < agents; ++i) slots.emplace_back(idle_agent(i, "agent-" + std::to_string(i)));
    return AgentPool::from_slots(ctx.get_executor(), std::move(slots));
  }

  // Members are built in this order and destroyed in reverse. The state keeps pointers to the
  // clocks and the config, so these must be declared before it.
  platform::async::ManualClock clock;
  platform::time::ManualClock wall{{1'700'000'000, 500'000'000}};
  config::Config config;
  EventQueue queue;
  AgentPool pool;
  HarnessState state;
};

}  // namespace vorn::acp::testing
