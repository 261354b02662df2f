#pragma once
// What the main loop owns besides the configuration, the pool and the
// queue, and what its services (dispatch, results, recovery, ingress, owner
// control) read and change: flags and tables, the slot circuits, the
// respawn queue and tasks, the observer and the clocks. Used on the main
// loop's task alone, without locks.

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool/prompt_context.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

struct HarnessState {
  // One circuit per slot and a respawn queue with room for one result per
  // slot; the agents start with `launch`.
  HarnessState(asio::any_io_executor executor, const config::Config& config, AgentLaunch launch,
               platform::async::Clock& clock = platform::async::steady_clock(),
               const platform::time::Clock& wall = platform::time::system_clock());
  // What the services reach beyond the loop's own state.
  struct Services {
    std::optional<ObserverHandle> observer;
    std::optional<RelayHttp> relay;  // failure notices
    std::shared_ptr<const PromptContext> context;
  };
  HarnessState(asio::any_io_executor executor, const config::Config& config, AgentLaunch launch, Services services,
               platform::async::Clock& clock = platform::async::steady_clock(),
               const platform::time::Clock& wall = platform::time::system_clock());
  HarnessState(const HarnessState&) = delete;
  HarnessState& operator=(const HarnessState&) = delete;

  // Points the services at the pool (none while a lazy pool sleeps) and the
  // queue. The queue keeps a channel in flight past its deadline while the
  // pool still holds a turn record for it: the turn's completion will come.
  void attach(AgentPool* awake_pool, EventQueue* event_queue);

  asio::any_io_executor executor;
  const config::Config* config;
  AgentLaunch launch;
  platform::async::Clock* clock;
  const platform::time::Clock* wall;

  AgentPool* pool = nullptr;  // absent while a lazy pool sleeps
  EventQueue* queue = nullptr;
  std::optional<ObserverHandle> observer;
  std::optional<RelayHttp> relay;  // failure notices
  std::shared_ptr<const PromptContext> context;

  bool heartbeat_in_flight = false;
  std::set<Uuid> removed_channels;
  std::map<Uuid, ThreadTags> typing;  // channels that show a typing indicator
  platform::async::Clock::time_point last_activity;

  std::vector<SlotCircuit> circuits;
  RespawnSender respawn_tx;
  platform::async::Receiver<RespawnResult> respawn_rx;
  platform::async::TaskSet<void> respawn_tasks;
  // The services' tasks that nobody waits for (failure notices, steer
  // acknowledgements), drained by the shutdown.
  platform::async::TaskSet<void> background;
};

}  // namespace vorn::acp
