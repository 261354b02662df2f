/*
 * Builds the state the main loop's services share and links it to the pool and the queue.
 * Construction sets up the clocks, services and respawn channel; attach supplies the two pointers,
 * which are null until then.
 */
#include "vorn-acp/src/lib/state.hpp"

#include <algorithm>

namespace vorn::acp {

HarnessState::HarnessState(asio::any_io_executor ex, const config::Config& cfg, AgentLaunch agent_launch,
                           platform::async::Clock& c, const platform::time::Clock& w)
    : HarnessState(std::move(ex), cfg, std::move(agent_launch), Services{}, c, w) {}

HarnessState::HarnessState(asio::any_io_executor ex, const config::Config& cfg, AgentLaunch agent_launch,
                           Services services, platform::async::Clock& c, const platform::time::Clock& w)
    : executor(ex),
      config(&cfg),
      launch(std::move(agent_launch)),
      clock(&c),
      wall(&w),
      observer(std::move(services.observer)),
      relay(std::move(services.relay)),
      context(std::move(services.context)),
      last_activity(c.now()),
      circuits(cfg.agents),
      respawn_tasks(ex),
      background(ex) {
  // Holds at least one result even without agents: 0 agents give a capacity of 1, 4 agents give 4.
  auto [tx, rx] = platform::async::bounded<RespawnResult>(std::max<std::size_t>(cfg.agents, 1));
  respawn_tx = std::move(tx);
  respawn_rx = std::move(rx);
}

void HarnessState::attach(AgentPool* awake_pool, EventQueue* event_queue) {
  pool = awake_pool;
  queue = event_queue;
  if (queue != nullptr) {
    // The lambda reads pool at each call, so after a later attach with a null pool it answers
    // false. It captures this, so the state must still exist whenever the queue asks.
    queue->set_turn_record_probe(
        [this](const Uuid& channel) { return pool != nullptr && pool->in_flight_for(channel); });
  }
}

}  // namespace vorn::acp
