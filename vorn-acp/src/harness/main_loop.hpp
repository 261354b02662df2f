#pragma once
// The main loop's state and handlers: start-up builds a MainLoop from its
// results, runs the loop and then the shutdown sequence. It waits on its
// inputs in a fixed priority order and runs its pass steps (lazy wake,
// housekeeping with the refill of dead slots, respawn intake) before every
// wait.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"
#include "vorn-acp/src/agent_voice/agent_voice.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/filter/filter.hpp"
#include "vorn-acp/src/gate/gate.hpp"
#include "vorn-acp/src/harness/membership.hpp"
#include "vorn-acp/src/harness/pool_startup.hpp"
#include "vorn-acp/src/ingress/ingress.hpp"
#include "vorn-acp/src/lib/owner_control.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool_lifecycle/pool_lifecycle.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/handle.hpp"

namespace vorn::acp::harness {

using relay::ShutdownCause;

// What start-up hands the loop, each part made by its own start-up step.
struct LoopStart {
  LoopStart(config::Config c, relay::HarnessRelay link, gate::InboundAuthorGate g, AgentPool agents)
      : cfg(std::move(c)), relay(std::move(link)), gate(std::move(g)), pool(std::move(agents)) {}

  config::Config cfg;
  relay::HarnessRelay relay;
  gate::InboundAuthorGate gate;
  AgentPool pool;  // started agents, or the empty slots of a lazy pool
  std::string agent_hex;
  std::optional<std::string> owner;
  std::optional<ObserverHandle> observer;
  std::optional<PiLaunchOverride> pi_override;
  std::vector<filter::SubscriptionRule> rules;
  std::set<Uuid> subscribed_channels;
  std::optional<relay::ControlReceiver> control_rx;
  std::optional<platform::async::TaskHandle<void>> observer_publisher;
  std::optional<OwnerControl> owner_control;
  std::shared_ptr<const PromptContext> context;
  // The turn services' relay reads and writes; none in tests that keep the
  // loop off the network.
  std::optional<RelayHttp> relay_http;
  // Where the speech requests of the agent's own posts wait.
  vorn::agent_voice::SpeechThreads speech;
  // When this process started (Unix seconds): own posts created before it
  // are the previous process's, and are not spoken again.
  std::int64_t started_at = 0;
  // The shutdown-cause watch, made with the start so that the signal tasks
  // listen before presence goes online: a signal from then on ends in the
  // orderly shutdown, even before the loop runs.
  std::pair<platform::async::WatchSender<ShutdownCause>, platform::async::WatchReceiver<ShutdownCause>> cause =
      platform::async::watch(ShutdownCause::Unknown);
};

// Everything the loop owns. What the turn services read and change (the
// typing targets, removed channels, heartbeat flag, last activity, slot
// circuits, respawns, observer, turn context) lives in `state` alone.
struct MainLoop {
  // Complete once built: the pool attached (an eager pool is ready), the
  // queue's in-flight deadline set, the queues, watch and timers made.
  MainLoop(LoopStart start, asio::any_io_executor ex, asio::thread_pool& p,
           platform::async::Clock& loop_clock = platform::async::steady_clock());

  config::Config cfg;
  asio::any_io_executor executor;
  asio::thread_pool& pool_ref;
  platform::async::Clock& clock;
  std::string agent_hex;
  relay::HarnessRelay relay;
  relay::RestClient rest;
  gate::InboundAuthorGate gate;
  gate::OwnerCache owners;
  std::optional<std::string> owner;
  std::vector<filter::SubscriptionRule> rules;
  std::optional<relay::ControlReceiver> control_rx;
  std::optional<platform::async::TaskHandle<void>> observer_publisher;
  std::optional<OwnerControl> owner_control;
  std::optional<PiLaunchOverride> pi_override;
  std::string start_nonce;

  std::optional<AgentPool> pool;
  bool pool_ready = false;
  PoolLifecycle<AgentPool> lifecycle;
  std::optional<platform::async::TaskSet<void>> wake_tasks;
  std::optional<platform::async::Sender<WakeResult>> wake_tx;
  std::optional<platform::async::Receiver<WakeResult>> wake_rx;
  bool work_waiting = false;

  EventQueue queue;
  HarnessState state;
  SteerAckSender ack_tx;
  std::optional<platform::async::Receiver<SteerAckEvent>> ack_rx;
  std::optional<platform::async::WatchSender<ShutdownCause>> cause_tx;
  std::optional<platform::async::WatchReceiver<ShutdownCause>> cause_rx;
  ShutdownCause shutdown_cause = ShutdownCause::Unknown;

  std::optional<platform::async::Interval> inactivity_timer, idle_pool_timer, heartbeat_timer, presence_timer,
      typing_timer;
  platform::async::Clock::time_point housekeeping_at{};
  std::optional<platform::async::TaskHandle<void>> presence_task;

  std::set<Uuid> subscribed_channels;
  MembershipLedger membership;
  agent_voice::Speakers speakers;
  std::int64_t started_at = 0;

  // The queues and task sets of the loop, and its timers; the first tick of
  // each timer comes one period from now.
  void make_queues();
  void make_timers();
  // The loop, then the steps of leaving it; the shutdown sequence follows.
  platform::async::awaitable<void> run_loop();
  void pass_steps();
  void dispatch();
  // The services see the pool only while it holds started agents.
  void attach_pool() { state.attach(pool_ready ? &*pool : nullptr, &queue); }
  bool respawn_in_flight() const {
    return std::any_of(state.circuits.begin(), state.circuits.end(),
                       [](const SlotCircuit& c) { return c.respawn_pending; });
  }
  platform::async::awaitable<bool> handle_relay_value(std::optional<relay::VornEvent> value);
  platform::async::awaitable<void> handle_membership(const relay::VornEvent& e);
  platform::async::awaitable<void> handle_channel_event(relay::VornEvent e);
  platform::async::awaitable<void> idle_pool_check();
  void inactivity_check();
  void heartbeat_tick();
  void presence_tick();
  void typing_tick();
  platform::async::awaitable<void> leave_loop();
  platform::async::awaitable<void> shutdown_sequence();
  PoolStartup plan() const { return PoolStartup::from_config(cfg, state.observer); }
  void lifecycle_phase(std::string_view phase, std::optional<std::string_view> error = std::nullopt) const {
    emit_runtime_lifecycle(state.observer, start_nonce, agent_hex, cfg.relay_url, phase, error);
  }
};

}  // namespace vorn::acp::harness
