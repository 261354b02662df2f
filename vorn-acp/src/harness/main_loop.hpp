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
  // What starts the agents (respawns and lazy wakes too); none when it
  // could not be started.
  std::shared_ptr<platform::process::Supervisor> agent_watcher;
  // The shutdown-cause watch, made with the start so that the signal tasks
  // listen before presence goes online: a signal from then on ends in the
  // orderly shutdown, even before the loop runs.
  std::pair<platform::async::WatchSender<ShutdownCause>, platform::async::WatchReceiver<ShutdownCause>> cause =
      platform::async::watch(ShutdownCause::Unknown);
};

// The relay link and what the loop has subscribed through it: the rules
// that pick channels, the channels subscribed (they follow the membership
// notifications), the ledger of those notifications and the owner's
// observer control frames.
struct RelayLink {
  RelayLink(relay::HarnessRelay link, std::vector<filter::SubscriptionRule> channel_rules, std::set<Uuid> subscribed,
            std::optional<relay::ControlReceiver> control);

  relay::HarnessRelay relay;
  relay::RestClient rest;
  std::vector<filter::SubscriptionRule> rules;
  std::set<Uuid> subscribed_channels;
  MembershipLedger membership;
  std::optional<relay::ControlReceiver> control_rx;  // gone once the relay closes it
};

// Who gets in: the inbound author gate, the agent's owner and the owner
// cache the gate's answers read.
struct Admission {
  Admission(gate::InboundAuthorGate author_gate, std::optional<std::string> agent_owner);

  gate::InboundAuthorGate gate;
  std::optional<std::string> owner;
  gate::OwnerCache owners;
};

// The agent pool, awake or a lazy pool's empty slots, with its wake
// machinery, and the queue of events waiting for it. The queue keeps a
// channel in flight for the longest turn and its margin.
struct Agents {
  Agents(AgentPool agents, const config::Config& cfg, asio::any_io_executor executor, platform::async::Clock& clock);

  std::optional<AgentPool> pool;  // gone once the shutdown has reaped it
  bool ready;
  PoolLifecycle<AgentPool> lifecycle;
  platform::async::TaskSet<void> wake_tasks;
  platform::async::Sender<WakeResult> wake_tx;
  platform::async::Receiver<WakeResult> wake_rx;
  bool work_waiting = false;  // found by the last pass's lazy wake
  EventQueue queue;

 private:
  Agents(AgentPool agents, const config::Config& cfg, asio::any_io_executor executor, platform::async::Clock& clock,
         std::pair<platform::async::Sender<WakeResult>, platform::async::Receiver<WakeResult>> wake);
};

// The owner's side of the observer (the frames' publisher, the control
// frames' handler) and the way back of the native steers' acknowledgements.
struct Controls {
  Controls(std::optional<platform::async::TaskHandle<void>> publisher, std::optional<OwnerControl> control);

  std::optional<platform::async::TaskHandle<void>> observer_publisher;
  std::optional<OwnerControl> owner_control;
  SteerAckSender ack_tx;
  platform::async::Receiver<SteerAckEvent> ack_rx;

 private:
  Controls(std::optional<platform::async::TaskHandle<void>> publisher, std::optional<OwnerControl> control,
           std::pair<SteerAckSender, platform::async::Receiver<SteerAckEvent>> acks);
};

// The speakers of the agent's own posts; posts created before `started_at`
// (Unix seconds) are the previous process's and are not spoken again.
struct Voice {
  Voice(asio::any_io_executor executor, vorn::agent_voice::SpeechThreads speech, std::int64_t since,
        platform::async::Clock& clock);

  agent_voice::Speakers speakers;
  std::int64_t started_at;
};

// The loop's timers, each present only when configured; the first tick of
// each comes one period after they are made. Housekeeping runs from the
// passes, every 30 s since the last.
struct Timers {
  Timers(const config::Config& cfg, platform::async::Clock& clock);

  std::optional<platform::async::Interval> heartbeat, presence, typing, inactivity, idle_pool;
  platform::async::Clock::time_point housekeeping_at;
  std::optional<platform::async::TaskHandle<void>> presence_task;  // the latest presence heartbeat
};

// The shutdown-cause watch (its sender shared with the signal tasks) and
// the cause that ended the loop.
struct Shutdown {
  explicit Shutdown(
      std::pair<platform::async::WatchSender<ShutdownCause>, platform::async::WatchReceiver<ShutdownCause>> watch);

  platform::async::WatchSender<ShutdownCause> cause_tx;
  platform::async::WatchReceiver<ShutdownCause> cause_rx;
  ShutdownCause cause = ShutdownCause::Unknown;
};

// Everything the loop owns, in its parts, each complete once the loop is
// built. What the turn services read and change (the typing targets,
// removed channels, heartbeat flag, last activity, slot circuits, respawns,
// observer, turn context) lives in `state` alone.
struct MainLoop {
  // The pool attached to the services (an eager pool is ready), the timers
  // started.
  MainLoop(LoopStart start, asio::any_io_executor ex, asio::thread_pool& p,
           platform::async::Clock& loop_clock = platform::async::steady_clock());

  config::Config cfg;
  asio::any_io_executor executor;
  asio::thread_pool& pool_ref;
  platform::async::Clock& clock;
  std::string agent_hex;
  std::string start_nonce;
  std::optional<PiLaunchOverride> pi_override;  // released at the end of the shutdown

  RelayLink link;
  Admission admission;
  Agents agents;
  HarnessState state;
  Controls controls;
  Voice voice;
  Timers timers;
  Shutdown shutdown;
  // The loop was left because no agent is left and none is coming back:
  // the harness gave up, and its exit says so.
  bool gave_up = false;

  // The loop, then the steps of leaving it; the shutdown sequence follows.
  platform::async::awaitable<void> run_loop();
  void pass_steps();
  void dispatch();
  // The services see the pool only while it holds started agents.
  void attach_pool() { state.attach(agents.ready ? &*agents.pool : nullptr, &agents.queue); }
  bool respawn_in_flight() const {
    return std::any_of(state.circuits.begin(), state.circuits.end(),
                       [](const SlotCircuit& c) { return c.respawn_pending; });
  }
  // The arms that take a turn's result or failure, and the lazy wake's
  // result or failure; true when the loop is to be left.
  bool take_prompt_result(vorn::Result<PromptResult, platform::async::RecvError> result);
  bool take_failed_turn(const platform::async::TaskFailure& failure);
  void take_wake_result(WakeResult result);
  void take_failed_wake(const platform::async::TaskFailure& failure);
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
  PoolStartup plan() const { return PoolStartup::from_config(cfg, state.observer, state.launch.options.supervisor); }
  void lifecycle_phase(std::string_view phase, std::optional<std::string_view> error = std::nullopt) const {
    emit_runtime_lifecycle(state.observer, start_nonce, agent_hex, cfg.relay_url, phase, error);
  }
};

}  // namespace vorn::acp::harness
