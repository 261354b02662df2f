/*
 * Runs the agent harness from one coroutine that owns the queue, the agent pool, the typing state
 * and the timers. Each pass of run_loop first does the steps that need no input, then waits for
 * one input and lets its handler change the state and usually call dispatch, which starts turns
 * for queued work. Turns, pool wakes and presence posts run as separate tasks; turns and wakes
 * report back through channels, so handlers need no locks. A lazy pool starts empty, is woken by
 * queued work and may be put back to sleep when idle. Handlers that end the loop return a flag or
 * send a shutdown cause. shutdown_sequence is meant to follow run_loop, whose last step already
 * ends the wake tasks.
 */
#include "vorn-acp/src/harness/main_loop.hpp"

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/harness/harness.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::harness {

namespace async = platform::async;
namespace log = platform::log;
namespace nostr = platform::nostr;
using platform::uuid::Uuid;
using relay::ShutdownCause;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMainLoopLogTarget = "vorn_acp";

// The main loop's inputs, in the order it takes them when several are ready.
enum class LoopArm : std::size_t {
  PromptResult,     // a turn task's prompt result
  TurnTaskFailed,   // a turn or heartbeat task that panicked or was cancelled
  SteerAck,         // a native steer's acknowledgement
  WakeResult,       // the lazy pool's wake result
  WakeRetry,        // a failed wake's retry time
  WakeTaskFailed,   // the end of a wake task that failed
  ControlFrame,     // an observer control frame
  RelayEvent,       // a relay event (or the end of the stream)
  InactivityCheck,  // the inactivity check
  IdlePoolCheck,    // the idle-pool check
  Heartbeat,        // the heartbeat timer
  Presence,         // the presence timer (60 s)
  Typing,           // the typing timer (3 s)
  ShutdownCause,    // a change of the shutdown cause
  Respawned,        // a respawn result
  BackoffEnd,       // the end of a batch's back-off
};
constexpr std::uint32_t kMembershipAdded = 44100;
constexpr std::uint32_t kMembershipRemoved = 44101;
// A lower bound, not a timer: pass_steps compares the time only when some input has woken the
// loop.
constexpr auto kHousekeepingPeriod = 30s;
// Used twice, one after the other: leave_loop waits this long for wake tasks and shutdown_sequence
// this long again for running turns, so the two waits together can take 60 s.
constexpr auto kGrace = 30s;
constexpr auto kOfflinePresenceLimit = 2s;
constexpr auto kPresencePeriod = 60s;
constexpr auto kTypingPeriod = 3s;

// Publisher and keys come by value because this runs as its own task and outlives the tick that
// starts it. A failure is only logged; the next tick tries again.
async::awaitable<void> periodic_presence(relay::RelayEventPublisher publisher, nostr::SecretKey keys) {
  auto r = co_await publish_presence("online", std::move(publisher), std::move(keys));
  if (!r) log::warn(kMainLoopLogTarget, "presence heartbeat failed: " + r.error().message());
}

// A feature that is switched off gets no interval, and run_loop passes the empty optional to
// async::tick as it is.
std::optional<async::Interval> interval_if(bool exists, async::Clock& clock, async::Clock::duration period) {
  if (!exists) return std::nullopt;
  // The first tick comes one period from now; late ticks come at the next
  // wait.
  return async::Interval(clock, period, clock.now() + period, async::MissedTicks::Delay);
}

// Gives how often a bound is checked: a bound of 10 with a cap of 30 is checked every 10 s, one of
// 300 every 30 s. Comparing before the conversion keeps a huge unsigned bound from ever becoming a
// signed duration. A bound equal to the cap gives the cap either way.
std::chrono::seconds capped_check(std::uint64_t bound, std::uint64_t cap, bool inclusive) {
  const bool own = inclusive ? bound <= cap : bound < cap;
  return std::chrono::seconds(own ? bound : cap);
}

// Returns once join_next has nothing left to join. How each task ended is dropped here, so
// failures that matter must be taken by the loop before this runs.
async::awaitable<void> drain_tasks(async::TaskSet<void>& set) {
  for (;;) {
    auto ended = co_await set.join_next();
    if (!ended) break;
  }
}

}  // namespace

// The REST client comes from the member `relay`, since the parameter has been moved from by then.
// Members are initialised in declaration order, so `relay` must stay declared before `rest`.
RelayLink::RelayLink(relay::HarnessRelay link, std::vector<filter::SubscriptionRule> channel_rules,
                     std::set<Uuid> subscribed, std::optional<relay::ControlReceiver> control)
    : relay(std::move(link)),
      rest(relay.rest_client()),
      rules(std::move(channel_rules)),
      subscribed_channels(std::move(subscribed)),
      control_rx(std::move(control)) {}

// `owners` is built from the member `owner`, not from the moved-from parameter, so `owner` must be
// declared first.
Admission::Admission(gate::InboundAuthorGate author_gate, std::optional<std::string> agent_owner)
    : gate(std::move(author_gate)), owner(std::move(agent_owner)), owners(owner) {}

// Delegates so that the channel is created once and its two ends can be moved into separate
// members.
Agents::Agents(AgentPool agents, const config::Config& cfg, asio::any_io_executor executor, async::Clock& clock)
    : Agents(std::move(agents), cfg, std::move(executor), clock, async::bounded<WakeResult>(1)) {}

// A pool that is not lazy counts as ready from the start; a lazy one becomes ready only in
// take_wake_result.
Agents::Agents(AgentPool agents, const config::Config& cfg, asio::any_io_executor executor, async::Clock& clock,
               std::pair<async::Sender<WakeResult>, async::Receiver<WakeResult>> wake)
    : pool(std::move(agents)),
      ready(!cfg.lazy_pool),
      wake_tasks(std::move(executor)),
      wake_tx(std::move(wake.first)),
      wake_rx(std::move(wake.second)),
      queue(cfg.dedup, clock) {
  // The queue's deadline lies 100 s beyond the longest turn, so a turn gets its full time first. A
  // limit of 3600 gives 3700 s; a limit of 0 is taken as 60 and gives 160 s.
  queue.set_in_flight_deadline(std::chrono::seconds((cfg.max_turn_duration == 0 ? 60 : cfg.max_turn_duration) + 100));
}

Controls::Controls(std::optional<async::TaskHandle<void>> publisher, std::optional<OwnerControl> control)
    : Controls(std::move(publisher), std::move(control), async::unbounded<SteerAckEvent>()) {}

Controls::Controls(std::optional<async::TaskHandle<void>> publisher, std::optional<OwnerControl> control,
                   std::pair<SteerAckSender, async::Receiver<SteerAckEvent>> acks)
    : observer_publisher(std::move(publisher)),
      owner_control(std::move(control)),
      ack_tx(std::move(acks.first)),
      ack_rx(std::move(acks.second)) {}

// `since` is the Unix time from which own posts are spoken; handle_relay_value compares each
// post's creation time with it.
Voice::Voice(asio::any_io_executor executor, vorn::agent_voice::SpeechThreads speech, std::int64_t since,
             async::Clock& clock)
    : speakers(std::move(executor), std::move(speech), agent_voice::kMaxSpeakers, clock), started_at(since) {}

// A zero setting means no timer. The idle-pool timer also needs a lazy pool, because only such a
// pool can be woken again. Housekeeping counts from now, so its first run is at least 30 s away.
Timers::Timers(const config::Config& cfg, async::Clock& clock)
    : heartbeat(interval_if(cfg.heartbeat_interval > 0, clock, std::chrono::seconds(cfg.heartbeat_interval))),
      presence(interval_if(cfg.presence, clock, kPresencePeriod)),
      typing(interval_if(cfg.typing, clock, kTypingPeriod)),
      inactivity(interval_if(cfg.exit_after_inactivity > 0, clock, capped_check(cfg.exit_after_inactivity, 30, true))),
      idle_pool(
          interval_if(cfg.lazy_pool && cfg.idle_pool_sleep > 0, clock, capped_check(cfg.idle_pool_sleep, 30, false))),
      housekeeping_at(clock.now()) {}

// Both ends are kept because the loop signals itself: the owner's shutdown command and the
// inactivity check send on cause_tx, and the loop leaves when cause_rx reports the change.
Shutdown::Shutdown(std::pair<async::WatchSender<ShutdownCause>, async::WatchReceiver<ShutdownCause>> watch)
    : cause_tx(std::move(watch.first)), cause_rx(std::move(watch.second)) {}

// `cfg` is moved in first, and the initialisers after it read the member, so it must stay declared
// ahead of them. `start.observer` is passed twice without a move, so neither use can empty it for
// the other, whatever order the arguments are evaluated in.
MainLoop::MainLoop(LoopStart start, asio::any_io_executor ex, asio::thread_pool& p, async::Clock& loop_clock)
    : cfg(std::move(start.cfg)),
      executor(ex),
      pool_ref(p),
      clock(loop_clock),
      agent_hex(std::move(start.agent_hex)),
      start_nonce(cfg.environment.start_nonce.value_or("")),
      pi_override(std::move(start.pi_override)),
      link(std::move(start.relay), std::move(start.rules), std::move(start.subscribed_channels),
           std::move(start.control_rx)),
      admission(std::move(start.gate), std::move(start.owner)),
      agents(std::move(start.pool), cfg, ex, clock),
      state(ex, cfg, PoolStartup::from_config(cfg, start.observer, std::move(start.agent_watcher)).launch(),
            HarnessState::Services{start.observer, std::move(start.relay_http), std::move(start.context)}, clock),
      controls(std::move(start.observer_publisher), std::move(start.owner_control)),
      voice(ex, std::move(start.speech), start.started_at, clock),
      timers(cfg, clock),
      shutdown(std::move(start.cause)) {
  // Needed again each time agents.pool is replaced: here, after a wake and after the pool is put
  // to sleep.
  attach_pool();
}

// Each channel that dispatch_pending returns gets a typing entry. A newer turn in the same channel
// overwrites the thread tags, and take_prompt_result removes the entry when the result comes.
void MainLoop::dispatch() {
  for (auto& [channel, tags] : dispatch_pending(state)) state.typing.insert_or_assign(channel, std::move(tags));
}

// Runs before each wait and never waits itself. The loop relies on this: arms such as WakeRetry do
// nothing but bring it round to these steps.
void MainLoop::pass_steps() {
  // Lazy wake.
  agents.work_waiting = false;
  if (cfg.lazy_pool && !agents.ready) {
    // Reset above and set only while a lazy pool is not ready, so run_loop arms the retry timer
    // only when there is work to wake for.
    agents.work_waiting = agents.queue.has_flushable_work();
    if (agents.work_waiting) {
      // Gives no attempt when no wake may start at this moment. The attempt number travels with
      // the result, so that complete_wake can refuse one that is out of date.
      if (auto attempt = agents.lifecycle.begin_wake(clock.now())) {
        lifecycle_phase("waking");
        agents.wake_tasks.spawn(wake_pool(plan(), agents.wake_tx, shutdown.cause_rx, *attempt));
      }
    }
  }
  // Housekeeping with the refill of dead slots.
  if (agents.ready && clock.now() - timers.housekeeping_at >= kHousekeepingPeriod) {
    // The stamp does not move while a lazy pool sleeps. After ten minutes asleep, the first pass
    // with a ready pool therefore does the housekeeping at once.
    timers.housekeeping_at = clock.now();
    agents.queue.prune();
    refill_slots(state);
    if (agents.queue.has_flushable_work()) dispatch();
  }
  // Respawned agents back into their slots, finished respawn tasks reaped.
  if (drain_respawn_results(state)) dispatch();
}

async::awaitable<void> MainLoop::run_loop() {
  for (;;) {
    pass_steps();
    // Must be worked out after pass_steps, which may just have begun a new wake and so left the
    // Failed state. std::get throws for any other state, hence the test before the retry time is
    // read.
    const bool failed_waiting =
        agents.work_waiting && std::holds_alternative<pool_lifecycle::Failed>(agents.lifecycle.state());
    std::optional<async::Clock::time_point> retry_at;
    if (failed_waiting) retry_at = std::get<pool_lifecycle::Failed>(agents.lifecycle.state()).retry_at;
    // The arms in priority order (LoopArm's).
    auto r = co_await async::select_arms(
        async::arm<LoopArm::PromptResult>(async::when(agents.ready, async::recv(agents.pool->result_rx))),
        async::arm<LoopArm::TurnTaskFailed>(
            async::when(!agents.pool->tasks.empty(), async::failed_task(agents.pool->tasks))),
        async::arm<LoopArm::SteerAck>(async::values(async::recv(controls.ack_rx))),
        async::arm<LoopArm::WakeResult>(
            async::when(cfg.lazy_pool && !agents.ready, async::values(async::recv(agents.wake_rx)))),
        async::arm<LoopArm::WakeRetry>(async::deadline(clock, retry_at)),
        async::arm<LoopArm::WakeTaskFailed>(
            async::when(!agents.wake_tasks.empty(), async::failed_task(agents.wake_tasks))),
        async::arm<LoopArm::ControlFrame>(async::recv(link.control_rx)),
        async::arm<LoopArm::RelayEvent>(async::recv(link.relay.events())),
        async::arm<LoopArm::InactivityCheck>(async::tick(timers.inactivity)),
        async::arm<LoopArm::IdlePoolCheck>(async::tick(timers.idle_pool)),
        async::arm<LoopArm::Heartbeat>(async::tick(timers.heartbeat)),
        async::arm<LoopArm::Presence>(async::tick(timers.presence)),
        async::arm<LoopArm::Typing>(async::tick(timers.typing)),
        async::arm<LoopArm::ShutdownCause>(async::changed(shutdown.cause_rx)),
        // Only wakes the loop: a respawned agent is taken as the pass steps
        // would take it, so queued work does not wait for another input.
        async::arm<LoopArm::Respawned>(async::values(async::recv(state.respawn_rx))),
        // Only wakes the loop: a batch held back by its back-off is ready
        // again, whether or not another input comes.
        async::arm<LoopArm::BackoffEnd>(async::deadline(clock, agents.queue.next_backoff_end())));
    // Leaves by the same way as the other exits, so leave_loop still runs.
    if (async::cancelled(r)) break;  // the main task is being stopped
    bool leave = false;
    switch (async::arm_of<LoopArm>(r)) {
      case LoopArm::PromptResult:
        leave = take_prompt_result(std::move(async::get<LoopArm::PromptResult>(r)));
        break;
      case LoopArm::TurnTaskFailed:
        leave = take_failed_turn(async::get<LoopArm::TurnTaskFailed>(r));
        break;
      case LoopArm::SteerAck:
        handle_steer_ack(state, std::move(async::get<LoopArm::SteerAck>(r)));
        dispatch();
        break;
      case LoopArm::WakeResult:
        take_wake_result(std::move(async::get<LoopArm::WakeResult>(r)));
        break;
      case LoopArm::WakeRetry:
        break;  // the retry time: the next pass starts the wake
      case LoopArm::WakeTaskFailed:
        take_failed_wake(async::get<LoopArm::WakeTaskFailed>(r));
        break;
      case LoopArm::ControlFrame: {
        auto frame = std::move(async::get<LoopArm::ControlFrame>(r));
        if (!frame) {
          // A closed receiver would report its end again on each pass and keep the loop spinning;
          // dropping it takes this arm out of the selection.
          link.control_rx.reset();
          log::warn(kMainLoopLogTarget, "relay observer control channel closed");
        } else if (!admission.owner) {
          log::warn(kMainLoopLogTarget, "observer control frame received but no owner resolved — dropping");
        } else if (controls.owner_control) {
          // Without an owner control object the frame is dropped without a log line.
          controls.owner_control->handle_relay_observer_control_event(**frame, *agents.pool, state.observer);
        }
        break;
      }
      case LoopArm::RelayEvent: {
        auto value = std::move(async::get<LoopArm::RelayEvent>(r));
        // Stays empty when the receive fails, which handle_relay_value takes as the end of the
        // stream.
        std::optional<relay::VornEvent> event;
        if (value) event = std::move(*value);
        leave = !co_await handle_relay_value(std::move(event));
        break;
      }
      case LoopArm::InactivityCheck:
        inactivity_check();
        break;
      case LoopArm::IdlePoolCheck:
        co_await idle_pool_check();
        break;
      case LoopArm::Heartbeat:
        heartbeat_tick();
        break;
      case LoopArm::Presence:
        presence_tick();
        break;
      case LoopArm::Typing:
        typing_tick();
        break;
      case LoopArm::ShutdownCause: {
        auto seen = async::get<LoopArm::ShutdownCause>(r);
        // If the watch gives an error instead of a value, the cause it last held is used.
        shutdown.cause = seen ? *seen : shutdown.cause_rx.get();
        log::info(kMainLoopLogTarget, "shutting down", {{"shutdown_cause", relay::cause_name(shutdown.cause)}});
        leave = true;
        break;
      }
      case LoopArm::Respawned:
        if (take_respawn_result(state, std::move(async::get<LoopArm::Respawned>(r)))) dispatch();
        break;
      case LoopArm::BackoffEnd:
        if (agents.ready) dispatch();  // a sleeping pool is woken by the next pass
        break;
    }
    if (leave) break;
  }
  // Runs on each way out of the loop, cancellation included.
  co_await leave_loop();
}

// Returns true when the loop must end. A closed result channel ends it without setting gave_up.
bool MainLoop::take_prompt_result(vorn::Result<PromptResult, async::RecvError> result) {
  if (!result) {
    log::info(kMainLoopLogTarget, "result channel closed — exiting main loop");
    return true;
  }
  // Must come before the result is moved from, and before dispatch, which may start the channel's
  // next turn and enter it again. A result without a channel has no entry to remove.
  if (result->source.channel) state.typing.erase(*result->source.channel);
  // If the first call asks to stop, the second is not made.
  if (handle_prompt_result(state, std::move(*result)) || drain_ready_join_results(state)) {
    gave_up = true;
    return true;
  }
  dispatch();
  return false;
}

bool MainLoop::take_failed_turn(const async::TaskFailure& failure) {
  log::error(kMainLoopLogTarget, "agent task panicked: " + failure.message());
  recover_panicked_agent(state, failure);
  // Counted after the recovery, which may have changed the slots or begun a respawn. An agent out
  // on a turn is not in its slot, so both numbers are needed: with two agents, one lost and one
  // working, the sum is 0 + 1 and the loop goes on.
  if (agents.pool->occupied_slots() + agents.pool->in_flight.size() == 0 && !respawn_in_flight()) {
    log::error(kMainLoopLogTarget, "all agents dead — exiting");
    gave_up = true;
    return true;
  }
  dispatch();
  return false;
}

// Takes the outcome of a wake task, whether it brought a pool or an error.
void MainLoop::take_wake_result(WakeResult result) {
  std::optional<std::string> error;
  // Copied out now because the pool, and the error with it, is moved into complete_wake next.
  if (!result.pool) error = result.pool.error();
  auto accepted = agents.lifecycle.complete_wake(result.attempt, std::move(result.pool), clock.now());
  if (!accepted) {
    log::warn(kMainLoopLogTarget, "discarding stale pool wake result",
              {{"attempt", result.attempt}, {"error", accepted.error()}});
  } else if (!error) {
    // complete_wake has put the pool into the lifecycle; sleep() hands it out again so that
    // agents.pool owns it. The pool must be in place and attached before dispatch can use it.
    agents.pool = std::move(*agents.lifecycle.sleep());
    agents.ready = true;
    attach_pool();
    lifecycle_phase("ready");
    dispatch();
  } else {
    // Nothing is dispatched. If work is still waiting, run_loop sets its timer to the failed
    // state's retry time.
    lifecycle_phase("failed", *error);
  }
}

// A task that failed may have sent no result, which would leave the lifecycle waking for good. The
// failure is therefore entered as the result of the current attempt; in any other state there is
// nothing to complete.
void MainLoop::take_failed_wake(const async::TaskFailure& failure) {
  if (auto* waking = std::get_if<pool_lifecycle::Waking>(&agents.lifecycle.state())) {
    const std::string text = "pool wake task failed: " + failure.message();
    if (agents.lifecycle.complete_wake(waking->attempt, std::unexpected(text), clock.now())) {
      lifecycle_phase("failed", text);
    }
  }
}

// Returns false only when the loop must end, which is when the stream has ended and the reconnect
// request fails too.
async::awaitable<bool> MainLoop::handle_relay_value(std::optional<relay::VornEvent> value) {
  if (!value) {
    log::warn(kMainLoopLogTarget, "relay event stream ended — requesting reconnect");
    auto r = co_await link.relay.reconnect();
    if (r) co_return true;
    log::error(kMainLoopLogTarget, "relay background task is gone: " + r.error().message() + " — exiting");
    co_await async::sleep_for(clock, 1s);
    co_return false;
  }
  const std::uint32_t kind = value->event->kind;
  // Tested before the author, so a membership notice is neither spoken nor dropped as the agent's
  // own post.
  if (kind == kMembershipAdded || kind == kMembershipRemoved) {
    co_await handle_membership(*value);
    co_return true;
  }
  // Speaking comes before the ignore_self test, so own posts are spoken even when they are then
  // dropped. With started_at at 1000, a post from 999 stays silent and one from 1000 is spoken.
  // Without ignore_self, an own post goes on like any other event.
  if (value->event->pubkey == agent_hex) {
    // Only this process's posts: the subscription's overlap hands a restart
    // the last seconds before it, which the process before has spoken.
    if (cfg.environment.agent_voice && value->event->created_at >= voice.started_at) {
      agent_voice::maybe_speak_own_post(voice.speakers, cfg.relay_url, cfg.keys, link.rest, value->channel_id, kind,
                                        value->event->content);
    }
    if (cfg.ignore_self) {
      log::debug(kMainLoopLogTarget, "dropping self-authored event", {{"channel_id", value->channel_id.to_string()}});
      co_return true;
    }
  }
  co_await handle_channel_event(std::move(*value));
  co_return true;
}

// The checks run in a fixed order: duplicate, signer, age. Only a notice that passes all three
// changes the subscriptions.
async::awaitable<void> MainLoop::handle_membership(const relay::VornEvent& e) {
  const std::string channel = e.channel_id.to_string();
  const std::uint32_t kind = e.event->kind;
  if (link.membership.seen(e.event->id)) {
    log::debug(kMainLoopLogTarget, "skipping duplicate membership notification (same event_id)",
               {{"channel_id", channel}, {"kind", kind}});
    co_return;
  }
  // Only the relay may say who belongs where.
  co_await admission.gate.refresh_for_generation(e.link_generation, "listener");
  // Comes before admit, so a notice with a signer that is not accepted cannot affect which notice
  // counts as the channel's newest.
  if (!admission.gate.membership_signer_accepted(*e.event)) co_return;
  // Read before admit, which may replace it; it serves only the log line below. A stale verdict
  // implies an earlier notice for this channel, so there is a value to print.
  const auto newest = link.membership.newest(e.channel_id);
  if (link.membership.admit(e.event->id, e.channel_id, e.event->created_at) == MembershipLedger::Verdict::Stale) {
    log::debug(kMainLoopLogTarget, "skipping stale membership notification (older than newest)",
               {{"channel_id", channel}, {"kind", kind}, {"ts", e.event->created_at}, {"newest", *newest}});
    co_return;
  }
  if (kind == kMembershipRemoved) {
    // Forgotten even if the unsubscribe below fails, so that a later added notice subscribes
    // afresh instead of stopping at "already subscribed".
    link.subscribed_channels.erase(e.channel_id);
    log::info(kMainLoopLogTarget, "membership notification: unsubscribing from channel", {{"channel_id", channel}});
    if (auto r = co_await link.relay.unsubscribe_channel(e.channel_id); !r) {
      log::warn(kMainLoopLogTarget, "failed to unsubscribe from channel " + channel + ": " + r.error().message());
    }
    // The events taken out of the queue are kept, because their "seen" reactions have to be
    // removed further down.
    const auto drained = agents.queue.drain_channel(e.channel_id);
    std::size_t invalidated = 0;
    // Reaches only agents sitting in their slots; one that is out on a turn is missed here.
    if (agents.ready) {
      for (auto& slot : agents.pool->slots) {
        if (slot && slot->sessions.invalidate_channel(e.channel_id)) ++invalidated;
      }
    }
    // The mark stays until an added notice clears it, so it outlasts turns that were running in
    // the channel at the removal.
    state.removed_channels.insert(e.channel_id);
    state.typing.erase(e.channel_id);
    if (!drained.empty() && state.context && state.context->relay) {
      spawn_seen_reaction_removal(executor, *state.context->relay, drained, state.context->pending_reactions);
    }
    if (!drained.empty() || invalidated > 0) {
      log::info(kMainLoopLogTarget, "cleaned up after membership removal",
                {{"channel_id", channel}, {"drained", drained.size()}, {"invalidated", invalidated}});
    }
    co_return;
  }
  // Cleared before the early returns, so the channel no longer counts as removed even if it is
  // already subscribed or no rule matches.
  state.removed_channels.erase(e.channel_id);
  if (link.subscribed_channels.contains(e.channel_id)) {
    log::debug(kMainLoopLogTarget, "membership notification: channel already subscribed", {{"channel_id", channel}});
    co_return;
  }
  auto filter = config::resolve_dynamic_channel_filter(cfg, e.channel_id, link.rules);
  if (!filter) {
    log::debug(kMainLoopLogTarget, "membership notification: no matching rules — skipping", {{"channel_id", channel}});
    co_return;
  }
  log::info(kMainLoopLogTarget, "membership notification: subscribing to new channel", {{"channel_id", channel}});
  // Subscribes from the notice's own time, so messages posted between the joining and this call
  // are asked for too. Only a success is recorded; after a failure, a later added notice can try
  // again.
  if (auto r = co_await link.relay.subscribe_channel_from(e.channel_id, *filter, e.event->created_at); r) {
    link.subscribed_channels.insert(e.channel_id);
  } else {
    log::warn(kMainLoopLogTarget, "failed to subscribe to new channel " + channel + ": " + r.error().message());
  }
}

// Handles a channel event in stages: owner commands, the author gate, the rules, then the queue.
// Commands are tested before the gate and end the handling, so they never become prompts. Without
// a known owner no command is obeyed.
async::awaitable<void> MainLoop::handle_channel_event(relay::VornEvent e) {
  const nostr::Event& event = *e.event;
  const std::string channel = e.channel_id.to_string();
  const bool from_owner = admission.owner && event.pubkey == *admission.owner;
  if (from_owner && ingress::is_owner_control_command(event, "!shutdown", agent_hex)) {
    log::info(kMainLoopLogTarget, "shutdown command from owner — exiting gracefully",
              {{"channel_id", channel}, {"sender", event.pubkey}});
    // Does not leave the loop itself. The shutdown arm does, and as it ranks below relay events,
    // those already waiting are taken first.
    shutdown.cause_tx.send(ShutdownCause::Terminated);
    co_return;
  }
  if (from_owner && ingress::is_owner_control_command(event, "!cancel", agent_hex)) {
    ControlSignal cancel;
    cancel.kind = ControlSignal::Kind::Cancel;
    if (!signal_in_flight_task(*agents.pool, e.channel_id, std::move(cancel))) {
      log::warn(kMainLoopLogTarget, "!cancel received but no in-flight task — no-op", {{"channel_id", channel}});
    }
    co_return;
  }
  if (from_owner && ingress::is_owner_control_command(event, "!rotate", agent_hex)) {
    ControlSignal rotate;
    rotate.kind = ControlSignal::Kind::Rotate;
    // With a turn running, the signal goes to that turn. Otherwise the channel's sessions held by
    // the pool are dropped at once.
    if (signal_in_flight_task(*agents.pool, e.channel_id, std::move(rotate))) {
      log::info(kMainLoopLogTarget, "!rotate received — cancelling in-flight turn and rotating session",
                {{"channel_id", channel}});
    } else {
      const std::size_t invalidated = agents.pool->invalidate_channel_sessions(e.channel_id);
      log::info(kMainLoopLogTarget, "!rotate received — invalidated idle channel session(s)",
                {{"channel_id", channel}, {"invalidated", invalidated}});
    }
    co_return;
  }
  // `e` is moved from here, so `event` must not be used below; the admitted event takes its place.
  auto admitted = co_await admission.gate.authorize_listener_event(std::move(e), cfg.respond_to,
                                                                   cfg.respond_to_allowlist, admission.owners);
  if (!admitted) co_return;
  // Only lends pointers to the thread pool and the clock. It lives in this coroutine's frame,
  // which lasts through the awaited match.
  filter::EvalRuntime runtime;
  runtime.pool = &pool_ref;
  runtime.clock = &clock;
  auto matched =
      co_await filter::match_event(*admitted->event.event, link.rules, agent_hex, admitted->event.channel_id, runtime);
  if (!matched) {
    log::debug(kMainLoopLogTarget, "authorized event matched no rule — dropping");
    co_return;
  }
  NormalListenerIngress ingress{*admitted->event.event, admitted->event.channel_id,
                                std::move(admitted->effective_author), matched->prompt_tag};
  // The event must be in the queue before steer_or_interrupt decides what it means for a turn
  // already running. That call consumes `queued`, so mark_seen has to come first.
  auto queued = std::move(ingress).push(agents.queue, clock.now());
  queued.mark_seen(executor, state.context);
  std::move(queued).steer_or_interrupt(state.background, cfg.multiple_event_handling, admission.owner, *agents.pool,
                                       agents.queue, controls.ack_tx);
  // With a sleeping pool the event just stays queued, and the next pass_steps finds it and starts
  // the wake.
  if (agents.ready) dispatch();
}

// Running turns and heartbeats hold the exit back. The bound is noticed only at a check: 45 s is
// checked every 30 s, so a harness idle from its start exits at 60 s, not at 45.
void MainLoop::inactivity_check() {
  if (agents.queue.has_in_flight() || state.heartbeat_in_flight) return;
  if (clock.now() - state.last_activity < std::chrono::seconds(cfg.exit_after_inactivity)) return;
  log::info(kMainLoopLogTarget, "inactivity bound reached — exiting gracefully",
            {{"inactivity_seconds", cfg.exit_after_inactivity}});
  shutdown.cause_tx.send(ShutdownCause::TtlExpired);
}

// Queued events go before a heartbeat, and a heartbeat that finds no idle agent is skipped, not
// saved up for later.
void MainLoop::heartbeat_tick() {
  if (!agents.ready) {
    log::debug(kMainLoopLogTarget, "heartbeat_skipped_pool_not_ready");
    return;
  }
  if (agents.queue.has_flushable_work()) {
    log::debug(kMainLoopLogTarget, "heartbeat_skipped_events");
    dispatch();
    return;
  }
  if (!agents.pool->has_idle_agent()) {
    log::debug(kMainLoopLogTarget, "heartbeat_skipped_busy");
    return;
  }
  dispatch_heartbeat(state);
}

void MainLoop::presence_tick() {
  // A publish still waiting after a whole period is given up, so slow ones do not pile up.
  if (timers.presence_task && !timers.presence_task->is_finished()) timers.presence_task->abort();
  timers.presence_task.emplace(executor, periodic_presence(link.relay.publisher(), cfg.keys));
}

void MainLoop::typing_tick() {
  for (const auto& [channel, tags] : state.typing) {
    auto typing = link.relay.build_typing_event(channel, tags.root, tags.parent);
    if (!typing) continue;
    // Does not wait, so a relay that cannot take the event costs one indicator and not a stalled
    // loop. Channels still in the map are tried again at the next tick, 3 s later.
    if (auto r = link.relay.try_publish_event(std::move(*typing)); !r) {
      log::debug(kMainLoopLogTarget,
                 "typing indicator dropped for " + channel.to_string() + ": " + r.error().message());
    }
  }
}

// Sleeps only when nothing is running, queued or being started. Wakes and respawns must have ended
// because the pool and its lifecycle are both replaced below, and a late agent would belong to
// neither.
async::awaitable<void> MainLoop::idle_pool_check() {
  if (!agents.wake_tasks.empty() || respawn_in_flight()) co_return;
  if (!agents.pool->tasks.empty() || !agents.ready || agents.queue.has_undispatched_work()) co_return;
  if (cfg.idle_pool_sleep == 0 || agents.queue.has_in_flight() || state.heartbeat_in_flight) co_return;
  if (clock.now() - state.last_activity < std::chrono::seconds(cfg.idle_pool_sleep)) co_return;
  log::info(kMainLoopLogTarget, "idle pool sleep bound reached — tearing pool back to lazy state",
            {{"idle_pool_sleep_seconds", cfg.idle_pool_sleep}});
  co_await shutdown_agent_pool(*agents.pool);
  // The new pool has the configured number of slots, all empty. It is a different object, so it
  // has to be attached again.
  agents.pool = AgentPool::from_slots(executor, AgentPool::Slots(cfg.agents));
  agents.ready = false;
  attach_pool();
  agents.lifecycle = PoolLifecycle<AgentPool>();
  // Falling asleep counts as activity, so the inactivity bound starts afresh from here.
  state.last_activity = clock.now();
  lifecycle_phase("listening");
}

async::awaitable<void> MainLoop::leave_loop() {
  // Sent again because the loop may have ended for another reason, such as dead agents. Wake tasks
  // hold a receiver of this watch and would otherwise learn nothing of the shutdown.
  shutdown.cause_tx.send(shutdown.cause);
  auto drained = co_await async::with_timeout(clock, drain_tasks(agents.wake_tasks), kGrace);
  if (!drained) {
    log::warn(kMainLoopLogTarget, "wake task did not drain within grace period — aborting");
    co_await agents.wake_tasks.shutdown();
  }
}

// Shuts down agents wherever they may be: in late wakes, finished turns, slots and respawns.
// Presence goes offline only after that, and the relay closes near the end because the offline
// post still needs it.
async::awaitable<void> MainLoop::shutdown_sequence() {
  // Speech in flight is given up where it is; its sockets are left within
  // the speakers' own bound.
  co_await voice.speakers.abandon();
  // Late wakes.
  for (;;) {
    // leave_loop has already ended the wake tasks, so emptying the channel once is enough. A
    // failed wake carries no pool to shut down.
    auto late = agents.wake_rx.try_recv();
    if (!late) break;
    if (late->pool) co_await shutdown_agent_pool(*late->pool);
  }
  log::info(kMainLoopLogTarget, "shutdown: waiting for in-flight prompts");
  // One deadline for all the turns together, not a fresh 30 s for each.
  const auto until = clock.now() + kGrace;
  bool results_open = true;
  while (!agents.pool->tasks.empty()) {
    // A finished turn sends its result before its task ends: the result
    // goes first, so its agent counts as reaped inside the grace.
    auto r = co_await async::select(async::when(results_open, async::recv(agents.pool->result_rx)),
                                    async::join_next(agents.pool->tasks), async::deadline(clock, until));
    if (r.index() == 0) {
      auto result = std::move(std::get<0>(r));
      if (!result) {
        // A closed channel would be ready each time and, being first in order, would keep the
        // finished tasks from being joined.
        results_open = false;
        continue;
      }
      const auto slot = result->agent.index;
      co_await result->agent.client.shutdown();
      log::debug(kMainLoopLogTarget, "reaped checked-out agent on shutdown", {{"agent", slot}});
    } else if (r.index() == 1) {
      auto& ended = std::get<1>(r);
      if (!ended.result) log::warn(kMainLoopLogTarget, "task error during shutdown: " + ended.result.error().message());
    } else {
      log::warn(kMainLoopLogTarget, "grace period expired, aborting remaining tasks");
      // Ends the tasks still running; results they have already sent are picked up below.
      co_await agents.pool->tasks.shutdown();
      break;
    }
  }
  for (;;) {
    // The loop above stops when no task is left, though a result may still be in the channel. Its
    // agent is in no slot and would be missed without this.
    auto late = agents.pool->result_rx_try_recv();
    if (!late) break;
    const auto slot = late->agent.index;
    co_await late->agent.client.shutdown();
    log::debug(kMainLoopLogTarget, "reaped late-arriving agent on shutdown", {{"agent", slot}});
  }
  for (std::size_t i = 0; i < agents.pool->slots.size(); ++i) {
    if (!agents.pool->slots[i]) continue;
    co_await agents.pool->slots[i]->client.shutdown();
    agents.pool->slots[i].reset();
    log::debug(kMainLoopLogTarget, "reaped idle agent on shutdown", {{"agent", i}});
  }
  // The state must let go of the pool before the next line destroys it, or it would keep a
  // dangling pointer.
  state.attach(nullptr, &agents.queue);
  agents.pool.reset();
  // Respawns: an aborted one reports a failure through its guard.
  co_await state.respawn_tasks.shutdown();
  for (;;) {
    auto late = state.respawn_rx.try_recv();
    if (!late) break;
    // A failed respawn has no client to shut down.
    if (!late->result) continue;
    co_await late->result->client.shutdown();
    log::debug(kMainLoopLogTarget, "reaped respawned agent on shutdown", {{"agent", late->slot}});
  }
  // Stopped first, so that a delayed "online" cannot follow the "offline" sent below.
  if (timers.presence_task) timers.presence_task->abort();
  if (cfg.presence) {
    // Bounded because publishing waits for room in the relay's queue, which could otherwise hold
    // up the whole shutdown.
    auto sent = co_await async::with_timeout(clock, publish_presence("offline", link.relay.publisher(), cfg.keys),
                                             kOfflinePresenceLimit);
    if (!sent) {
      log::warn(kMainLoopLogTarget, "offline presence timed out");
    } else if (!*sent) {
      log::warn(kMainLoopLogTarget, "failed to set offline presence: " + sent->error().message());
    } else {
      log::info(kMainLoopLogTarget, "presence set to offline");
    }
  }
  if (controls.observer_publisher) controls.observer_publisher->abort();
  // The tasks nobody waits for (failure notices, steer acknowledgements,
  // announcements) end here rather than with the process.
  if (controls.owner_control) co_await controls.owner_control->shutdown();
  co_await state.background.shutdown();
  co_await link.relay.shutdown(shutdown.cause);
  // Held until here so that it outlives the agents, which have all been shut down above.
  pi_override.reset();
  log::info(kMainLoopLogTarget, "vorn-acp stopped");
}

}  // namespace vorn::acp::harness
