#include "vorn-acp/src/harness/harness.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/config.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/filter.hpp"
#include "vorn-acp/src/gate/channel_types.hpp"
#include "vorn-acp/src/gate/gate.hpp"
#include "vorn-acp/src/harness/cwd.hpp"
#include "vorn-acp/src/harness/membership.hpp"
#include "vorn-acp/src/harness/pool_startup.hpp"
#include "vorn-acp/src/harness/turn_context.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/ingress.hpp"
#include "vorn-acp/src/lib/recovery.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/lib/owner_control.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/observer/relay_publisher.hpp"
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool_lifecycle/pool_lifecycle.hpp"
#include "vorn-acp/src/prompt_framing/base_prompt.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/handle.hpp"
#include "vorn-acp/src/relay/state.hpp"
#include "vorn-acp/src/setup_mode/setup_mode.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp::harness {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
using json::OrderedJson;
using platform::uuid::Uuid;
using relay::ShutdownCause;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vorn_acp";
constexpr std::uint32_t kMembershipAdded = 44100;
constexpr std::uint32_t kMembershipRemoved = 44101;
constexpr auto kHousekeepingPeriod = 30s;
constexpr auto kGrace = 30s;
constexpr auto kOfflinePresenceLimit = 2s;
constexpr auto kPresencePeriod = 60s;
constexpr auto kTypingPeriod = 3s;

StartupError startup_error(std::string text, std::vector<std::string> causes = {}) {
  return StartupError{std::move(text), std::move(causes)};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!platform::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

async::awaitable<void> signal_task(int signo, async::WatchSender<ShutdownCause> tx) {
  // A failed registration or wait ends in a stop too: a harness that
  // cannot hear the signal must not run on as if it could.
  (void)co_await async::wait_signal(signo);
  tx.send(ShutdownCause::Terminated);
}

async::awaitable<void> periodic_presence(relay::RelayEventPublisher publisher, nostr::SecretKey keys) {
  auto r = co_await publish_presence("online", std::move(publisher), std::move(keys));
  if (!r) log::warn(kTarget, "presence heartbeat failed: " + r.error().message());
}

std::optional<async::Interval> interval_if(bool exists, async::Clock& clock, async::Clock::duration period) {
  if (!exists) return std::nullopt;
  // The first tick comes one period from now; late ticks come at the next
  // wait.
  return async::Interval(clock, period, clock.now() + period, async::MissedTicks::Delay);
}

std::chrono::seconds capped_check(std::uint64_t bound, std::uint64_t cap, bool inclusive) {
  const bool own = inclusive ? bound <= cap : bound < cap;
  return std::chrono::seconds(own ? bound : cap);
}

// Everything the loop owns. What the turn services read and change (the
// typing targets, removed channels, heartbeat flag, last activity, slot
// circuits, respawns, observer, turn context) lives in `state` alone.
struct Harness {
  Harness(config::Config c, asio::any_io_executor ex, asio::thread_pool& p, relay::HarnessRelay link,
          gate::InboundAuthorGate g, std::optional<std::string> owner_key, std::optional<ObserverHandle> obs)
      : cfg(std::move(c)),
        executor(ex),
        pool_ref(p),
        relay(std::move(link)),
        rest(relay.rest_client()),
        gate(std::move(g)),
        owners(owner_key),
        owner(std::move(owner_key)),
        queue(cfg.dedup, clock),
        state(ex, cfg, PoolStartup::from_config(cfg, obs).launch(), clock) {
    state.observer = std::move(obs);
    auto [tx, rx] = async::unbounded<SteerAckEvent>();
    ack_tx = std::move(tx);
    ack_rx = std::move(rx);
  }

  config::Config cfg;
  asio::any_io_executor executor;
  asio::thread_pool& pool_ref;
  async::Clock& clock = async::steady_clock();
  std::string agent_hex;
  relay::HarnessRelay relay;
  relay::RestClient rest;
  gate::InboundAuthorGate gate;
  gate::OwnerCache owners;
  std::optional<std::string> owner;
  std::vector<filter::SubscriptionRule> rules;
  std::optional<relay::ControlReceiver> control_rx;
  std::optional<async::TaskHandle<void>> observer_publisher;
  std::optional<OwnerControl> owner_control;
  std::optional<PiLaunchOverride> pi_override;
  std::string start_nonce;

  std::optional<AgentPool> pool;
  bool pool_ready = false;
  PoolLifecycle<AgentPool> lifecycle;
  std::optional<async::TaskSet<void>> wake_tasks;
  std::optional<async::Sender<WakeResult>> wake_tx;
  std::optional<async::Receiver<WakeResult>> wake_rx;
  bool work_waiting = false;

  EventQueue queue;
  HarnessState state;
  SteerAckSender ack_tx;
  std::optional<async::Receiver<SteerAckEvent>> ack_rx;
  std::optional<async::WatchSender<ShutdownCause>> cause_tx;
  std::optional<async::WatchReceiver<ShutdownCause>> cause_rx;
  ShutdownCause shutdown_cause = ShutdownCause::Unknown;

  std::optional<async::Interval> inactivity_timer, idle_pool_timer, heartbeat_timer, presence_timer, typing_timer;
  async::Clock::time_point housekeeping_at{};
  std::optional<async::TaskHandle<void>> presence_task;

  std::set<Uuid> subscribed_channels;
  MembershipLedger membership;

  async::awaitable<void> run_loop();
  void pass_steps();
  void dispatch();
  // The services see the pool only while it holds started agents.
  void attach_pool() { state.attach(pool_ready ? &*pool : nullptr, &queue); }
  bool respawn_in_flight() const {
    return std::any_of(state.circuits.begin(), state.circuits.end(),
                       [](const SlotCircuit& c) { return c.respawn_pending; });
  }
  async::awaitable<bool> handle_relay_value(std::optional<relay::VornEvent> value);
  async::awaitable<void> handle_membership(const relay::VornEvent& e);
  async::awaitable<void> handle_channel_event(relay::VornEvent e);
  async::awaitable<void> idle_pool_check();
  void inactivity_check();
  void heartbeat_tick();
  void presence_tick();
  void typing_tick();
  async::awaitable<void> leave_loop();
  async::awaitable<void> shutdown_sequence();
  PoolStartup plan() const { return PoolStartup::from_config(cfg, state.observer); }
  void lifecycle_phase(std::string_view phase, std::optional<std::string_view> error = std::nullopt) const {
    emit_runtime_lifecycle(state.observer, start_nonce, agent_hex, cfg.relay_url, phase, error);
  }
};

void Harness::dispatch() {
  for (auto& [channel, tags] : dispatch_pending(state)) state.typing.insert_or_assign(channel, std::move(tags));
}

void Harness::pass_steps() {
  // Lazy wake.
  work_waiting = false;
  if (cfg.lazy_pool && !pool_ready) {
    work_waiting = queue.has_flushable_work();
    if (work_waiting) {
      if (auto attempt = lifecycle.begin_wake(clock.now())) {
        lifecycle_phase("waking");
        wake_tasks->spawn(wake_pool(plan(), *wake_tx, *cause_rx, *attempt));
      }
    }
  }
  // Housekeeping with the refill of dead slots.
  if (pool_ready && clock.now() - housekeeping_at >= kHousekeepingPeriod) {
    housekeeping_at = clock.now();
    queue.prune();
    refill_slots(state);
    if (queue.has_flushable_work()) dispatch();
  }
  // Respawned agents back into their slots, finished respawn tasks reaped.
  if (drain_respawn_results(state)) dispatch();
}

async::awaitable<void> Harness::run_loop() {
  for (;;) {
    pass_steps();
    const bool failed_waiting = work_waiting && std::holds_alternative<pool_lifecycle::Failed>(lifecycle.state());
    std::optional<async::Clock::time_point> retry_at;
    if (failed_waiting) retry_at = std::get<pool_lifecycle::Failed>(lifecycle.state()).retry_at;
    // The arms in priority order; the position in the select is the number.
    auto r = co_await async::select(
        async::when(pool_ready, async::recv(pool->result_rx)),                          // 0
        async::when(!pool->tasks.empty(), async::failed_task(pool->tasks)),              // 1
        async::values(async::recv(*ack_rx)),                                             // 2
        async::when(cfg.lazy_pool && !pool_ready, async::values(async::recv(*wake_rx))),  // 3
        async::deadline(clock, retry_at),                                                // 4
        async::when(!wake_tasks->empty(), async::failed_task(*wake_tasks)),              // 5
        async::recv(control_rx),                                                         // 6
        async::recv(relay.events()),                                                     // 7
        async::tick(inactivity_timer),                                                   // 8
        async::tick(idle_pool_timer),                                                    // 9
        async::tick(heartbeat_timer),                                                    // 10
        async::tick(presence_timer),                                                     // 11
        async::tick(typing_timer),                                                       // 12
        async::changed(*cause_rx),                                                       // 13
        // Only wakes the loop: a respawned agent is taken as the pass steps
        // would take it, so queued work does not wait for another input.
        async::values(async::recv(state.respawn_rx)));                                   // 14
    bool leave = false;
    switch (r.index()) {
      case 0: {
        auto result = std::move(std::get<0>(r));
        if (!result) {
          log::info(kTarget, "result channel closed — exiting main loop");
          leave = true;
          break;
        }
        if (result->source.channel) state.typing.erase(*result->source.channel);
        if (handle_prompt_result(state, std::move(*result)) || drain_ready_join_results(state)) {
          leave = true;
          break;
        }
        dispatch();
        break;
      }
      case 1: {
        const auto& failure = std::get<1>(r);
        log::error(kTarget, "agent task panicked: " + failure.message());
        recover_panicked_agent(state, failure);
        if (pool->occupied_slots() + pool->in_flight.size() == 0 && !respawn_in_flight()) {
          log::error(kTarget, "all agents dead — exiting");
          leave = true;
          break;
        }
        dispatch();
        break;
      }
      case 2:
        handle_steer_ack(state, std::move(std::get<2>(r)));
        dispatch();
        break;
      case 3: {
        WakeResult result = std::move(std::get<3>(r));
        std::optional<std::string> error;
        if (!result.pool) error = result.pool.error();
        auto accepted = lifecycle.complete_wake(result.attempt, std::move(result.pool), clock.now());
        if (!accepted) {
          log::warn(kTarget, "discarding stale pool wake result",
                    {{"attempt", result.attempt}, {"error", accepted.error()}});
        } else if (!error) {
          pool = std::move(*lifecycle.sleep());
          pool_ready = true;
          attach_pool();
          lifecycle_phase("ready");
          dispatch();
        } else {
          lifecycle_phase("failed", *error);
        }
        break;
      }
      case 4: break;  // the retry time: the next pass starts the wake
      case 5: {
        if (auto* waking = std::get_if<pool_lifecycle::Waking>(&lifecycle.state())) {
          const std::string text = "pool wake task failed: " + std::get<5>(r).message();
          if (lifecycle.complete_wake(waking->attempt, std::unexpected(text), clock.now())) {
            lifecycle_phase("failed", text);
          }
        }
        break;
      }
      case 6: {
        auto frame = std::move(std::get<6>(r));
        if (!frame) {
          control_rx.reset();
          log::warn(kTarget, "relay observer control channel closed");
        } else if (!owner) {
          log::warn(kTarget, "observer control frame received but no owner resolved — dropping");
        } else if (owner_control) {
          owner_control->handle_relay_observer_control_event(**frame, *pool, state.observer);
        }
        break;
      }
      case 7: {
        auto value = std::move(std::get<7>(r));
        std::optional<relay::VornEvent> event;
        if (value) event = std::move(*value);
        leave = !co_await handle_relay_value(std::move(event));
        break;
      }
      case 8: inactivity_check(); break;
      case 9: co_await idle_pool_check(); break;
      case 10: heartbeat_tick(); break;
      case 11: presence_tick(); break;
      case 12: typing_tick(); break;
      case 13: {
        auto seen = std::get<13>(r);
        shutdown_cause = seen ? *seen : cause_rx->get();
        log::info(kTarget, "shutting down", {{"shutdown_cause", relay::cause_name(shutdown_cause)}});
        leave = true;
        break;
      }
      case 14:
        if (take_respawn_result(state, std::move(std::get<14>(r)))) dispatch();
        break;
      default: leave = true; break;  // the main task is being stopped
    }
    if (leave) break;
  }
  co_await leave_loop();
}

async::awaitable<bool> Harness::handle_relay_value(std::optional<relay::VornEvent> value) {
  if (!value) {
    log::warn(kTarget, "relay event stream ended — requesting reconnect");
    auto r = co_await relay.reconnect();
    if (r) co_return true;
    log::error(kTarget, "relay background task is gone: " + r.error().message() + " — exiting");
    co_await async::sleep_for(clock, 1s);
    co_return false;
  }
  const std::uint32_t kind = value->event->kind;
  if (kind == kMembershipAdded || kind == kMembershipRemoved) {
    co_await handle_membership(*value);
    co_return true;
  }
  if (value->event->pubkey == agent_hex) {
    if (cfg.ignore_self) {
      log::debug(kTarget, "dropping self-authored event", {{"channel_id", value->channel_id.to_string()}});
      co_return true;
    }
  }
  co_await handle_channel_event(std::move(*value));
  co_return true;
}

async::awaitable<void> Harness::handle_membership(const relay::VornEvent& e) {
  const std::string channel = e.channel_id.to_string();
  const std::uint32_t kind = e.event->kind;
  if (membership.seen(e.event->id)) {
    log::debug(kTarget, "skipping duplicate membership notification (same event_id)",
               {{"channel_id", channel}, {"kind", kind}});
    co_return;
  }
  // Only the relay may say who belongs where.
  co_await gate.refresh_for_generation(e.link_generation, "listener");
  if (!gate.membership_signer_accepted(*e.event)) co_return;
  const auto newest = membership.newest(e.channel_id);
  if (membership.admit(e.event->id, e.channel_id, e.event->created_at) == MembershipLedger::Verdict::Stale) {
    log::debug(kTarget, "skipping stale membership notification (older than newest)",
               {{"channel_id", channel}, {"kind", kind}, {"ts", e.event->created_at}, {"newest", *newest}});
    co_return;
  }
  if (kind == kMembershipRemoved) {
    subscribed_channels.erase(e.channel_id);
    log::info(kTarget, "membership notification: unsubscribing from channel", {{"channel_id", channel}});
    if (auto r = co_await relay.unsubscribe_channel(e.channel_id); !r) {
      log::warn(kTarget, "failed to unsubscribe from channel " + channel + ": " + r.error().message());
    }
    const auto drained = queue.drain_channel(e.channel_id);
    std::size_t invalidated = 0;
    if (pool_ready) {
      for (auto& slot : pool->slots) {
        if (slot && slot->sessions.invalidate_channel(e.channel_id)) ++invalidated;
      }
    }
    state.removed_channels.insert(e.channel_id);
    state.typing.erase(e.channel_id);
    if (!drained.empty() && state.context && state.context->relay) {
      spawn_seen_reaction_removal(executor, *state.context->relay, drained, state.context->pending_reactions);
    }
    if (!drained.empty() || invalidated > 0) {
      log::info(kTarget, "cleaned up after membership removal",
                {{"channel_id", channel}, {"drained", drained.size()}, {"invalidated", invalidated}});
    }
    co_return;
  }
  state.removed_channels.erase(e.channel_id);
  if (subscribed_channels.contains(e.channel_id)) {
    log::debug(kTarget, "membership notification: channel already subscribed", {{"channel_id", channel}});
    co_return;
  }
  auto filter = config::resolve_dynamic_channel_filter(cfg, e.channel_id, rules);
  if (!filter) {
    log::debug(kTarget, "membership notification: no matching rules — skipping", {{"channel_id", channel}});
    co_return;
  }
  log::info(kTarget, "membership notification: subscribing to new channel", {{"channel_id", channel}});
  if (auto r = co_await relay.subscribe_channel_from(e.channel_id, *filter, e.event->created_at); r) {
    subscribed_channels.insert(e.channel_id);
  } else {
    log::warn(kTarget, "failed to subscribe to new channel " + channel + ": " + r.error().message());
  }
}

async::awaitable<void> Harness::handle_channel_event(relay::VornEvent e) {
  const nostr::Event& event = *e.event;
  const std::string channel = e.channel_id.to_string();
  const bool from_owner = owner && event.pubkey == *owner;
  if (from_owner && ingress::is_owner_control_command(event, "!shutdown", agent_hex)) {
    log::info(kTarget, "shutdown command from owner — exiting gracefully",
              {{"channel_id", channel}, {"sender", event.pubkey}});
    cause_tx->send(ShutdownCause::Terminated);
    co_return;
  }
  if (from_owner && ingress::is_owner_control_command(event, "!cancel", agent_hex)) {
    ControlSignal cancel;
    cancel.kind = ControlSignal::Kind::Cancel;
    if (!signal_in_flight_task(*pool, e.channel_id, std::move(cancel))) {
      log::warn(kTarget, "!cancel received but no in-flight task — no-op", {{"channel_id", channel}});
    }
    co_return;
  }
  if (from_owner && ingress::is_owner_control_command(event, "!rotate", agent_hex)) {
    ControlSignal rotate;
    rotate.kind = ControlSignal::Kind::Rotate;
    if (signal_in_flight_task(*pool, e.channel_id, std::move(rotate))) {
      log::info(kTarget, "!rotate received — cancelling in-flight turn and rotating session", {{"channel_id", channel}});
    } else {
      const std::size_t invalidated = pool->invalidate_channel_sessions(e.channel_id);
      log::info(kTarget, "!rotate received — invalidated idle channel session(s)",
                {{"channel_id", channel}, {"invalidated", invalidated}});
    }
    co_return;
  }
  auto admitted = co_await gate.authorize_listener_event(std::move(e), cfg.respond_to, cfg.respond_to_allowlist, owners);
  if (!admitted) co_return;
  filter::EvalRuntime runtime;
  runtime.pool = &pool_ref;
  runtime.clock = &clock;
  auto matched = co_await filter::match_event(*admitted->event.event, rules, agent_hex, admitted->event.channel_id,
                                              runtime);
  if (!matched) {
    log::debug(kTarget, "authorized event matched no rule — dropping");
    co_return;
  }
  NormalListenerIngress ingress{*admitted->event.event, admitted->event.channel_id,
                                std::move(admitted->effective_author), matched->prompt_tag};
  auto queued = std::move(ingress).push(queue, clock.now());
  if (state.context) queued.mark_seen(executor, state.context->relay, state.context->pending_reactions);
  std::move(queued).steer_or_interrupt(executor, cfg.multiple_event_handling, owner, *pool, queue, ack_tx);
  if (pool_ready) dispatch();
}

void Harness::inactivity_check() {
  if (queue.has_in_flight() || state.heartbeat_in_flight) return;
  if (clock.now() - state.last_activity < std::chrono::seconds(cfg.exit_after_inactivity)) return;
  log::info(kTarget, "inactivity bound reached — exiting gracefully",
            {{"inactivity_seconds", cfg.exit_after_inactivity}});
  cause_tx->send(ShutdownCause::TtlExpired);
}

void Harness::heartbeat_tick() {
  if (!pool_ready) {
    log::debug(kTarget, "heartbeat_skipped_pool_not_ready");
    return;
  }
  if (queue.has_flushable_work()) {
    log::debug(kTarget, "heartbeat_skipped_events");
    dispatch();
    return;
  }
  if (!pool->has_idle_agent()) {
    log::debug(kTarget, "heartbeat_skipped_busy");
    return;
  }
  dispatch_heartbeat(state);
}

void Harness::presence_tick() {
  if (presence_task && !presence_task->is_finished()) presence_task->abort();
  presence_task.emplace(executor, periodic_presence(relay.publisher(), cfg.keys));
}

void Harness::typing_tick() {
  for (const auto& [channel, tags] : state.typing) {
    auto typing = relay.build_typing_event(channel, tags.root, tags.parent);
    if (!typing) continue;
    if (auto r = relay.try_publish_event(std::move(*typing)); !r) {
      log::debug(kTarget, "typing indicator dropped for " + channel.to_string() + ": " + r.error().message());
    }
  }
}

async::awaitable<void> Harness::idle_pool_check() {
  if (!wake_tasks->empty() || respawn_in_flight()) co_return;
  if (!pool->tasks.empty() || !pool_ready || queue.has_undispatched_work()) co_return;
  if (cfg.idle_pool_sleep == 0 || queue.has_in_flight() || state.heartbeat_in_flight) co_return;
  if (clock.now() - state.last_activity < std::chrono::seconds(cfg.idle_pool_sleep)) co_return;
  log::info(kTarget, "idle pool sleep bound reached — tearing pool back to lazy state",
            {{"idle_pool_sleep_seconds", cfg.idle_pool_sleep}});
  co_await shutdown_agent_pool(*pool);
  pool = AgentPool::from_slots(executor, AgentPool::Slots(cfg.agents));
  pool_ready = false;
  attach_pool();
  lifecycle = PoolLifecycle<AgentPool>();
  state.last_activity = clock.now();
  lifecycle_phase("listening");
}

async::awaitable<void> drain_tasks(async::TaskSet<void>& set) {
  for (;;) {
    auto ended = co_await set.join_next();
    if (!ended) break;
  }
}

async::awaitable<void> Harness::leave_loop() {
  cause_tx->send(shutdown_cause);
  auto drained = co_await async::with_timeout(clock, drain_tasks(*wake_tasks), kGrace);
  if (!drained) {
    log::warn(kTarget, "wake task did not drain within grace period — aborting");
    co_await wake_tasks->shutdown();
  }
}

async::awaitable<void> Harness::shutdown_sequence() {
  // Late wakes.
  for (;;) {
    auto late = wake_rx->try_recv();
    if (!late) break;
    if (late->pool) co_await shutdown_agent_pool(*late->pool);
  }
  log::info(kTarget, "shutdown: waiting for in-flight prompts");
  const auto until = clock.now() + kGrace;
  bool results_open = true;
  while (!pool->tasks.empty()) {
    // A finished turn sends its result before its task ends: the result
    // goes first, so its agent counts as reaped inside the grace.
    auto r = co_await async::select(async::when(results_open, async::recv(pool->result_rx)),
                                    async::join_next(pool->tasks), async::deadline(clock, until));
    if (r.index() == 0) {
      auto result = std::move(std::get<0>(r));
      if (!result) {
        results_open = false;
        continue;
      }
      const auto slot = result->agent.index;
      co_await result->agent.client.shutdown();
      log::debug(kTarget, "reaped checked-out agent on shutdown", {{"agent", slot}});
    } else if (r.index() == 1) {
      auto& ended = std::get<1>(r);
      if (!ended.result) log::warn(kTarget, "task error during shutdown: " + ended.result.error().message());
    } else {
      log::warn(kTarget, "grace period expired, aborting remaining tasks");
      co_await pool->tasks.shutdown();
      break;
    }
  }
  for (;;) {
    auto late = pool->result_rx_try_recv();
    if (!late) break;
    const auto slot = late->agent.index;
    co_await late->agent.client.shutdown();
    log::debug(kTarget, "reaped late-arriving agent on shutdown", {{"agent", slot}});
  }
  for (std::size_t i = 0; i < pool->slots.size(); ++i) {
    if (!pool->slots[i]) continue;
    co_await pool->slots[i]->client.shutdown();
    pool->slots[i].reset();
    log::debug(kTarget, "reaped idle agent on shutdown", {{"agent", i}});
  }
  state.attach(nullptr, &queue);
  pool.reset();
  // Respawns: an aborted one reports a failure through its guard.
  co_await state.respawn_tasks.shutdown();
  for (;;) {
    auto late = state.respawn_rx.try_recv();
    if (!late) break;
    if (!late->result) continue;
    co_await late->result->client.shutdown();
    log::debug(kTarget, "reaped respawned agent on shutdown", {{"agent", late->slot}});
  }
  if (presence_task) presence_task->abort();
  if (cfg.presence) {
    auto sent = co_await async::with_timeout(clock, publish_presence("offline", relay.publisher(), cfg.keys),
                                             kOfflinePresenceLimit);
    if (!sent) {
      log::warn(kTarget, "offline presence timed out");
    } else if (!*sent) {
      log::warn(kTarget, "failed to set offline presence: " + sent->error().message());
    } else {
      log::info(kTarget, "presence set to offline");
    }
  }
  if (observer_publisher) observer_publisher->abort();
  co_await relay.shutdown(shutdown_cause);
  pi_override.reset();
  log::info(kTarget, "vorn-acp stopped");
}

async::awaitable<std::expected<void, std::string>> publish_frame(relay::RelayEventPublisher publisher,
                                                                 nostr::Event frame) {
  auto sent = co_await publisher.publish_event(std::move(frame));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return std::expected<void, std::string>{};
}

async::awaitable<std::optional<std::string>> deferred_lookup(
    std::shared_ptr<std::optional<gate::ChannelTypeLookup>> holder, Uuid channel) {
  if (!*holder) co_return std::nullopt;
  co_return co_await (**holder)(channel);
}

}  // namespace

std::string StartupError::message() const {
  std::string out = text;
  for (const auto& c : causes) out += "\n\nCaused by:\n    " + c;
  return out;
}

async::awaitable<std::expected<void, relay::RelayError>> publish_presence(std::string status,
                                                                           relay::RelayEventPublisher publisher,
                                                                           nostr::SecretKey keys) {
  nostr::UnsignedEvent draft;
  draft.kind = kPresenceKind;
  draft.content = status;
  auto signed_event = nostr::sign(draft, keys, platform::time::system_clock().now_unix());
  if (!signed_event) {
    co_return std::unexpected(relay::RelayError::http("presence sign error: " + signed_event.error().message()));
  }
  co_return co_await publisher.publish_event(std::move(*signed_event));
}

async::awaitable<std::expected<void, StartupError>> run_main_task(std::vector<std::string> args,
                                                                  asio::thread_pool& pool) {
  auto cfg = config::Config::from_cli(args);
  if (!cfg) co_return std::unexpected(startup_error("configuration error: " + cfg.error().message()));
  auto payload = setup_mode::SetupPayload::from_env();
  if (!payload) co_return std::unexpected(startup_error("setup payload error: " + payload.error()));
  if (*payload) {
    log::info(kTarget, "vorn-acp: setup payload present, entering setup-listener mode");
    auto r = co_await setup_mode::run_setup_listener(std::move(*cfg), std::move(**payload), pool);
    if (!r) co_return std::unexpected(startup_error(r.error()));
    co_return std::expected<void, StartupError>{};
  }
  log::info(kTarget, "vorn-acp starting: " + cfg->summary());
  // A bad rules file is reported before any agent or connection exists.
  std::optional<std::vector<filter::SubscriptionRule>> file_rules;
  if (cfg->subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(cfg->rules_file);
    if (!rules) co_return std::unexpected(startup_error(rules.error().message()));
    file_rules = std::move(*rules);
  }
  auto cwd = current_working_directory();
  if (!cwd) co_return std::unexpected(startup_error(cwd.error().message()));

  // Base prompt and the Pi launch override.
  std::optional<std::string> base_prompt = resolve_base_prompt(*cfg);
  std::erase_if(cfg->agent_env, [](const auto& pair) {
    return platform::text::ascii::iequals(pair.first, "PI_ACP_PI_COMMAND");
  });
  const auto skills = std::filesystem::path(*cwd) / ".agents/skills";
  auto prepared = PiLaunchOverride::prepare(cfg->agent_command, std::move(base_prompt), skills,
                                            std::getenv("PI_ACP_PI_COMMAND") != nullptr);
  if (!prepared) {
    co_return std::unexpected(startup_error("failed to prepare Pi launch override", {prepared.error().message()}));
  }
  if (prepared->launch_override) {
    cfg->agent_env.emplace_back("PI_ACP_PI_COMMAND",
                                platform::text::to_valid_utf8(prepared->launch_override->launcher().string()));
    log::info(kTarget, "configured Pi to consume Vorn standing context and managed skills through native CLI flags",
              {{"skills_dir", skills.string()}});
  }

  std::optional<ObserverHandle> observer;
  if (cfg->relay_observer) {
    observer = ObserverHandle::in_process();
    OrderedJson payload_json = OrderedJson::object();
    payload_json["relayUrl"] = cfg->relay_url;
    payload_json["agentCommand"] = cfg->agent_command;
    payload_json["agentArgs"] = cfg->agent_args;
    payload_json["parallelism"] = cfg->agents;
    payload_json["relayObserver"] = true;
    observer->emit("harness_started", std::nullopt, ObserverContext{}, std::move(payload_json));
  }

  const auto ex = co_await asio::this_coro::executor;
  std::optional<AgentPool> agent_pool;
  if (cfg->lazy_pool) {
    agent_pool = AgentPool::from_slots(ex, AgentPool::Slots(cfg->agents));
  } else {
    auto started = co_await initialize_agent_pool(PoolStartup::from_config(*cfg, observer), std::nullopt);
    if (!started) co_return std::unexpected(startup_error(started.error()));
    agent_pool = std::move(*started);
  }
  const std::int64_t watermark = std::max<std::int64_t>(0, platform::time::system_clock().now_unix());
  const std::string agent_hex = cfg->keys.public_key().to_hex();
  std::optional<nostr::Tag> auth_tag;
  if (auto raw = env_text("VORN_AUTH_TAG"); raw && !raw->empty()) {
    if (auto parsed = sdk::nip_oa::parse_auth_tag(*raw)) auth_tag = parsed->tag();
  }
  relay::LinkRuntime runtime;
  runtime.pool = &pool;
  auto link = co_await relay::HarnessRelay::connect(cfg->relay_url, agent_hex, cfg->keys, auth_tag, runtime);
  if (!link) {
    co_await shutdown_agent_pool(*agent_pool);
    co_return std::unexpected(startup_error("relay connect error: " + link.error().message()));
  }
  if (auto r = co_await link->set_startup_watermark(watermark); !r) {
    log::warn(kTarget, "failed to set startup watermark: " + r.error().message());
  }
  log::info(kTarget, "connected to relay at " + cfg->relay_url);

  // The channel types the gate needs are filled once discovery has run.
  relay::RestClient rest = link->rest_client();
  auto lookup_holder = std::make_shared<std::optional<gate::ChannelTypeLookup>>();
  gate::ChannelTypeLookup deferred = [lookup_holder](Uuid channel) { return deferred_lookup(lookup_holder, channel); };
  auto gate = co_await gate::InboundAuthorGate::connect(gate::gate_reads(rest, deferred), agent_hex, "startup");

  auto fail = [&](StartupError e) -> async::awaitable<std::expected<void, StartupError>> {
    co_await shutdown_agent_pool(*agent_pool);
    co_return std::unexpected(std::move(e));
  };
  if (auto r = co_await link->subscribe_membership_notifications(); !r) {
    auto error = startup_error("membership notification subscribe error: " + r.error().message());
    co_return co_await fail(std::move(error));
  }
  log::info(kTarget, "subscribed to membership notifications");

  auto owner = gate::resolve_agent_owner(cfg->keys.public_key(), cfg->agent_owner);
  if (owner) {
    log::info(kTarget, "agent owner: " + *owner);
  } else {
    log::info(kTarget, "no agent owner configured");
    if (cfg->respond_to == config::RespondTo::OwnerOnly) {
      log::warn(kTarget,
                "respond-to=owner-only but no owner is set — all events will be dropped. Set VORN_AUTH_TAG or "
                "--agent-owner, or use --respond-to=anyone.");
    } else if (cfg->respond_to == config::RespondTo::Allowlist) {
      log::warn(kTarget,
                "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be accepted, but "
                "owner-based matching is unavailable until owner is resolved.");
    }
  }

  Harness h(std::move(*cfg), ex, pool, std::move(*link), std::move(gate), owner, observer);
  h.agent_hex = agent_hex;
  h.pool = std::move(agent_pool);
  h.pool_ready = !h.cfg.lazy_pool;
  h.attach_pool();
  h.pi_override = std::move(prepared->launch_override);

  bool observer_link = false;
  if (h.cfg.relay_observer) {
    if (!owner) {
      log::warn(kTarget,
                "relay observer requested but no agent owner was resolved at startup; observer frames will not be "
                "published");
    } else if (auto key = nostr::PublicKey::from_hex(*owner); !key) {
      log::warn(kTarget, "relay observer disabled: invalid owner pubkey: " + key.error().message());
    } else {
      if (auto r = co_await h.relay.subscribe_observer_control(); !r) {
        co_await shutdown_agent_pool(*h.pool);
        co_return std::unexpected(startup_error("observer control subscribe error: " + r.error().message()));
      }
      h.control_rx = h.relay.take_control_frames();
      observer_link = true;
      log::info(kTarget, "relay observer enabled");
    }
  }

  auto discovered = co_await h.relay.discover_channels();
  if (!discovered) {
    co_await shutdown_agent_pool(*h.pool);
    co_return std::unexpected(startup_error("channel discovery error: " + discovered.error().message()));
  }
  *lookup_holder = gate::channel_type_lookup(*discovered, h.rest);
  log::info(kTarget, "discovered " + std::to_string(discovered->size()) + " channel(s)");

  if (file_rules) {
    h.rules = std::move(*file_rules);
  } else {
    filter::SubscriptionRule rule;
    const bool mentions = h.cfg.subscribe == config::SubscribeMode::Mentions;
    rule.name = mentions ? "mentions" : "all";
    rule.channels = filter::ChannelScope::all();
    if (h.cfg.kinds) {
      rule.kinds = *h.cfg.kinds;
    } else if (mentions) {
      rule.kinds.assign(std::begin(config::kMentionKinds), std::end(config::kMentionKinds));
    }
    rule.prompt_tag = mentions ? "@mention" : "all";
    rule.require_mention = mentions && !h.cfg.no_mention_filter;
    h.rules.push_back(std::move(rule));
  }
  std::vector<Uuid> ids;
  for (const auto& [id, info] : *discovered) ids.push_back(id);
  const auto filters = config::resolve_channel_filters(h.cfg, ids, h.rules);
  if (filters.empty()) log::warn(kTarget, "no channel subscriptions resolved — agent will sit idle");
  for (const auto& [id, filter] : filters) {
    if (auto r = co_await h.relay.subscribe_channel(id, filter); r) {
      h.subscribed_channels.insert(id);
      log::info(kTarget, "subscribed to channel " + id.to_string());
    } else {
      log::warn(kTarget, "failed to subscribe to channel " + id.to_string() + ": " + r.error().message());
    }
  }
  if (observer_link) {
    ObserverPublisherIdentity identity{h.cfg.keys, *nostr::PublicKey::from_hex(*owner), *owner, agent_hex};
    auto publisher = h.relay.publisher();
    ObserverFrameSink sink = [publisher](nostr::Event frame) { return publish_frame(publisher, std::move(frame)); };
    h.observer_publisher.emplace(ex, run_relay_observer_publisher(*observer, std::move(sink), std::move(identity),
                                                                  h.clock));
    h.owner_control.emplace(ex, h.cfg.keys, *owner, h.relay.publisher());
  }
  h.start_nonce = env_text("VORN_MANAGED_AGENT_START_NONCE").value_or("");
  h.queue.set_in_flight_deadline(std::chrono::seconds((h.cfg.max_turn_duration == 0 ? 60 : h.cfg.max_turn_duration) + 100));

  if (h.cfg.presence) {
    if (auto r = co_await publish_presence("online", h.relay.publisher(), h.cfg.keys); r) {
      log::info(kTarget, "presence set to online");
    } else {
      log::warn(kTarget, "failed to set initial presence: " + r.error().message());
    }
  }
  if (h.cfg.lazy_pool) h.lifecycle_phase("listening");
  h.state.context = build_prompt_context(h.cfg, std::move(prepared->system_prompt), *cwd, h.rest, *discovered, owner);
  h.state.relay = RelayHttp::from(h.rest);
  if (!h.cfg.memory) {
    log::info(kTarget, "NIP-AE core memory injection disabled (re-enable by removing --no-memory / VORN_ACP_NO_MEMORY)");
  }

  auto& clock = h.clock;
  h.heartbeat_timer = interval_if(h.cfg.heartbeat_interval > 0, clock, std::chrono::seconds(h.cfg.heartbeat_interval));
  h.presence_timer = interval_if(h.cfg.presence, clock, kPresencePeriod);
  h.typing_timer = interval_if(h.cfg.typing, clock, kTypingPeriod);
  h.inactivity_timer = interval_if(h.cfg.exit_after_inactivity > 0, clock,
                                   capped_check(h.cfg.exit_after_inactivity, 30, true));
  h.idle_pool_timer = interval_if(h.cfg.lazy_pool && h.cfg.idle_pool_sleep > 0, clock,
                                  capped_check(h.cfg.idle_pool_sleep, 30, false));
  h.state.last_activity = clock.now();
  h.housekeeping_at = clock.now();

  auto [wake_tx, wake_rx] = async::bounded<WakeResult>(1);
  h.wake_tx = std::move(wake_tx);
  h.wake_rx = std::move(wake_rx);
  h.wake_tasks.emplace(ex);
  auto [cause_tx, cause_rx] = async::watch(ShutdownCause::Unknown);
  h.cause_tx = cause_tx;
  h.cause_rx = std::move(cause_rx);
  asio::co_spawn(ex, signal_task(SIGTERM, cause_tx), asio::detached);
  asio::co_spawn(ex, signal_task(SIGINT, cause_tx), asio::detached);

  co_await h.run_loop();
  co_await h.shutdown_sequence();
  co_return std::expected<void, StartupError>{};
}

int run(std::vector<std::string> args) {
  log::init({"VORN_LOG", "vorn_acp=info", log::Output::standard_output});
  asio::io_context ctx;
  asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  auto result = async::block_on(ctx, run_main_task(std::move(args), pool));
  pool.join();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vorn::acp::harness
