/*
 * Replaces agents whose turns fail or panic, pacing the replacements per slot. spawn_respawn_task
 * and recover_panicked_agent ask the slot's circuit and, unless it is open, start a background
 * task; refill_slots starts one for slots left empty. The task's outcome travels through a
 * RespawnGuard into a queue, and drain_respawn_results turns it into a pooled agent or an open
 * circuit. In the shared HarnessState, respawn_pending is set before the task is spawned and
 * cleared when its result is taken, so refill_slots does not start a second one.
 * drain_ready_join_results feeds in the panics and says when no agent is left.
 */
#include "vorn-acp/src/lib/crash_recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-acp/src/lib/state.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace json = platform::json;
using json::member;
namespace log = platform::log;
using Clock = async::Clock;

namespace {

constexpr std::string_view kCrashRecoveryLogTarget = "vorn_acp::recovery";

std::int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The body of every respawn task: the old agent's process group goes first,
// then the back-off, then a new agent.
async::awaitable<void> respawn_task(std::optional<OwnedAgent> old_agent, Clock::duration delay, Clock* clock,
                                    asio::any_io_executor executor, AgentLaunch launch,
                                    std::optional<ObserverHandle> observer, RespawnGuard guard, std::size_t slot) {
  if (old_agent) {
    co_await old_agent->client.shutdown();
    // Destroys the old agent before the sleep, so that it is not held through the whole back-off.
    old_agent.reset();
  }
  // Probes and slot refills come with a zero delay and go straight to the spawn.
  if (delay > Clock::duration::zero()) {
    if (!co_await async::sleep_for(*clock, delay)) co_return;  // cancelled: the guard reports it
  }
  auto spawned = co_await spawn_and_init(std::move(executor), std::move(launch), std::move(observer), slot);
  guard.send(std::move(spawned));
}

// The guard is built here and moved into the coroutine's parameters, so a task destroyed before
// its first step still reports. The launch settings and the observer are copied into the task, but
// the clock is passed as a pointer and must outlive it.
void start_respawn(HarnessState& state, std::optional<OwnedAgent> old_agent, Clock::duration delay, std::size_t slot) {
  state.circuits[slot].respawn_pending = true;
  state.respawn_tasks.spawn(respawn_task(std::move(old_agent), delay, state.clock, state.executor, state.launch,
                                         state.observer, RespawnGuard(state.respawn_tx, slot), slot));
}

}  // namespace

// ---- circuits --------------------------------------------------------------

double crash_jitter(const platform::time::Clock& wall) {
  const auto now = wall.now();
  if (now.seconds < 0) return 0.8;
  // Nanoseconds run from 0 to 999,999,999, so the factor stays below 1.2; 250,000,000 gives 0.9.
  return 0.8 + 0.4 * (static_cast<double>(now.nanos) / 1e9);
}

RespawnDecision SlotCircuit::record_crash(Clock::time_point now, const platform::time::Clock& wall) {
  if (open_until) {
    // A crash during the pause is neither stored nor allowed to lengthen it.
    if (now < *open_until) return {RespawnDecision::Kind::Open};
    reset_half_open(now);
    return {RespawnDecision::Kind::Probe};
  }
  crashes.push_back(now);
  // The age is cut to whole seconds: a crash 59.9 s old still counts, one exactly 60 s old goes.
  // The crash just pushed has age 0 and stays, so n is at least 1 and n - 1 below cannot wrap.
  std::erase_if(crashes, [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kCrashWindow;
  });
  const std::size_t n = crashes.size();
  if (n >= kCrashesToOpen) {
    open_until = now + kCircuitOpenFor;
    return {RespawnDecision::Kind::Open};
  }
  // The first crash in the window gives 2^0 = 1 s and the second 2^1 = 2 s, each then scaled by
  // the jitter; a third has already opened the circuit above.
  const double base = std::min(std::pow(2.0, static_cast<double>(std::min<std::size_t>(n - 1, 5))), 30.0);
  const std::chrono::duration<double> seconds(base * crash_jitter(wall));
  return {RespawnDecision::Kind::Backoff, std::chrono::duration_cast<Clock::duration>(seconds)};
}

void SlotCircuit::reset_half_open(Clock::time_point now) {
  // Two stamps of the same moment stand in for two crashes: one more within 60 s makes three and
  // opens the circuit. If the new agent lasts longer, both expire and its next crash counts as a
  // first one.
  crashes = {now, now};
  open_until.reset();
}

// ---- the respawn guard -----------------------------------------------------

RespawnGuard::RespawnGuard(RespawnGuard&& other) noexcept
    : tx_(std::move(other.tx_)), slot_(other.slot_), sent_(other.sent_), live_(std::exchange(other.live_, false)) {}

void RespawnGuard::send(vorn::Result<SpawnedAgent, std::string> result) {
  auto offered = tx_.try_send(RespawnResult{slot_, std::move(result)});
  if (offered) {
    sent_ = true;
    return;
  }
  // The result itself is lost here, but sent_ stays false, so the destructor makes one more
  // attempt with its own failure message.
  log::error(kCrashRecoveryLogTarget, "respawn result channel full or closed: " + offered.error().message(),
             {{"agent", slot_}});
}

RespawnGuard::~RespawnGuard() {
  // A moved-from guard has live_ false and stays silent; without that, passing the guard into the
  // task would report a failure for a respawn still under way.
  if (!live_ || sent_) return;
  log::error(kCrashRecoveryLogTarget, "respawn task exited without sending result — sending failure",
             {{"agent", slot_}});
  (void)tx_.try_send(RespawnResult{slot_, std::unexpected(std::string("respawn task panicked or was cancelled"))});
}

// ---- starting an agent -----------------------------------------------------

std::uint32_t protocol_generation_of(const OrderedJson& initialize_result) {
  const OrderedJson* v = member(initialize_result, "protocolVersion");
  if (v == nullptr || !v->is_number_unsigned()) return 1;
  // Compared at 64 bits before narrowing: 4294967297 counts as 2 here, while cut to 32 bits it
  // would read as 1.
  return v->get<std::uint64_t>() >= 2 ? 2 : 1;
}

std::string normalized_agent_name(const OrderedJson& initialize_result) {
  const OrderedJson* info = member(initialize_result, "agentInfo");
  // "serverInfo" is consulted just when "agentInfo" is absent. An "agentInfo" without a string
  // name gives "unknown" and does not fall back.
  if (info == nullptr) info = member(initialize_result, "serverInfo");
  if (info == nullptr) return "unknown";
  const OrderedJson* name = member(*info, "name");
  if (name == nullptr || !name->is_string()) return "unknown";
  return platform::text::ascii::to_lower(platform::text::trim(name->get_ref<const std::string&>()));
}

// Failures come back as error text rather than exceptions, and respawn_task passes them to the
// guard like a success.
async::awaitable<vorn::Result<SpawnedAgent, std::string>> spawn_and_init(asio::any_io_executor executor,
                                                                         AgentLaunch launch,
                                                                         std::optional<ObserverHandle> observer,
                                                                         std::size_t slot) {
  auto client = co_await AcpClient::spawn(executor, launch.command, launch.args, launch.env, launch.codex_network,
                                          launch.options);
  if (!client) co_return std::unexpected("failed to spawn agent: " + client.error().message());
  // Set before the handshake, so the client already has its observer and slot while initialize
  // runs.
  client->set_observer(observer, slot);
  auto init = co_await client->initialize();
  if (!init) {
    // The process did start, so it is shut down before the failure is returned.
    co_await client->shutdown();
    co_return std::unexpected("agent initialize failed: " + init.error().message());
  }
  log::info(kCrashRecoveryLogTarget, "agent initialized: " + json::dump(*init));
  const auto generation = protocol_generation_of(*init);
  if (observer) {
    OrderedJson payload = OrderedJson::object();
    payload["agentIndex"] = slot;
    // Copied, not moved: the agent's name is still read from the result below.
    payload["initializeResult"] = *init;
    client->observe("agent_initialized", std::move(payload));
  }
  co_return SpawnedAgent{std::move(*client), generation, normalized_agent_name(*init)};
}

OwnedAgent agent_from_respawn(SpawnedAgent spawned, std::size_t slot, const std::optional<std::string>& model,
                              const std::optional<std::string>& effort_level) {
  OwnedAgent agent{std::move(spawned.client)};
  agent.agent_name = std::move(spawned.agent_name);
  agent.protocol_generation = spawned.protocol_generation;
  // spawn_respawn_task reads this index to find the circuit when the agent fails later.
  agent.index = slot;
  agent.model = model;
  agent.effort_level = effort_level;
  return agent;
}

// ---- after a failed or panicked turn ----------------------------------------

namespace {

// Runs before the channel is marked complete, so its events are back in the queue before the
// channel can take another turn.
void settle_panicked_turn(HarnessState& state, CarriedEvents& carried, std::size_t slot) {
  const Uuid channel = carried.channel();
  auto settled = carried.settle();
  // Nothing is requeued for a removed channel: both the prompt's batch and the events that never
  // reached it are dropped.
  if (state.removed_channels.contains(channel)) {
    log::debug(kCrashRecoveryLogTarget, "dropping panicked batch for removed channel",
               {{"channel_id", channel.to_string()}});
    return;
  }
  // Done before the dedup check: these events were not part of the failed prompt, so even Drop
  // mode keeps them.
  state.queue->put_back(channel, std::move(settled.back));
  FlushBatch& batch = settled.with_prompt;
  // Drop dedup mode gives a failed turn's batch up.
  const bool dropping = state.config->dedup == config::DedupMode::Drop;
  // A finished prompt leaves nothing to retry. A batch holding just cancelled events is still
  // requeued.
  if (dropping || (batch.events.empty() && batch.cancelled_events.empty())) return;
  (void)state.queue->requeue(std::move(batch));  // a dead-lettered batch goes without a notice
  log::warn(kCrashRecoveryLogTarget, "requeued batch for panicked agent " + std::to_string(slot));
}

}  // namespace

bool spawn_respawn_task(HarnessState& state, OwnedAgent agent) {
  // Read now, because the agent is moved away below.
  const std::size_t slot = agent.index;
  const auto decision = state.circuits[slot].record_crash(state.clock->now(), *state.wall);
  Clock::duration delay{};
  switch (decision.kind) {
    case RespawnDecision::Kind::Backoff:
      delay = decision.delay;
      log::info(kCrashRecoveryLogTarget, "respawn backoff", {{"agent", slot}, {"delay_ms", whole_ms(delay)}});
      break;
    case RespawnDecision::Kind::Open:
      log::error(kCrashRecoveryLogTarget, "circuit open — not respawning", {{"agent", slot}});
      return false;  // the agent goes, and with its client its process group
    // The delay stays zero, so a probe starts at once.
    case RespawnDecision::Kind::Probe:
      log::info(kCrashRecoveryLogTarget, "circuit half-open — probe respawn", {{"agent", slot}});
      break;
  }
  start_respawn(state, std::move(agent), delay, slot);
  return true;
}

void recover_panicked_agent(HarnessState& state, const async::TaskFailure& failure) {
  AgentPool& pool = *state.pool;
  // Without a record there is no slot or channel to recover, so an unknown id is logged and
  // changes nothing else.
  auto it = pool.in_flight.find(failure.id);
  if (it == pool.in_flight.end()) {
    log::error(kCrashRecoveryLogTarget, "panic for unknown task " + std::to_string(failure.id) + " — bug");
    return;
  }
  // Moved out before the erase, which destroys the map's entry. The erase also keeps
  // all_agents_gone from counting the dead turn as running.
  TaskMeta meta = std::move(it->second);
  pool.in_flight.erase(it);
  const std::size_t slot = meta.slot;

  // The turn's record settles what it carried, as for a turn that failed:
  // what its prompt held goes back with a retry, the rest to the front.
  if (meta.carried) settle_panicked_turn(state, *meta.carried, slot);
  // A turn with a channel frees that channel for its next turn and drops its typing entry; a turn
  // without one is the heartbeat, whose flag would otherwise stay set.
  if (meta.channel) {
    state.queue->mark_complete(*meta.channel);
    state.typing.erase(*meta.channel);
    log::warn(kCrashRecoveryLogTarget, "cleared wedged in-flight channel " + meta.channel->to_string() +
                                           " from panicked agent " + std::to_string(slot));
  } else {
    state.heartbeat_in_flight = false;
    log::warn(kCrashRecoveryLogTarget,
              "cleared wedged heartbeat_in_flight from panicked agent " + std::to_string(slot));
  }
  if (state.observer) {
    OrderedJson payload = OrderedJson::object();
    payload["outcome"] = "panic";
    payload["error"] = "Agent task panicked: " + failure.message();
    const std::optional<std::string> channel = meta.channel ? std::optional(meta.channel->to_string()) : std::nullopt;
    state.observer->emit("agent_panic", slot, context_for(channel, std::nullopt, meta.turn_id), std::move(payload));
  }

  const auto decision = state.circuits[slot].record_crash(state.clock->now(), *state.wall);
  Clock::duration delay{};
  switch (decision.kind) {
    case RespawnDecision::Kind::Probe:
      log::info(kCrashRecoveryLogTarget, "circuit half-open — probe respawn after panic", {{"agent", slot}});
      break;
    case RespawnDecision::Kind::Open:
      log::error(kCrashRecoveryLogTarget, "circuit open after panic — not respawning", {{"agent", slot}});
      // The slot stays empty; refill_slots can start a probe for it once the pause is over.
      return;
    case RespawnDecision::Kind::Backoff:
      delay = decision.delay;
      log::info(kCrashRecoveryLogTarget, "respawn backoff after panic",
                {{"agent", slot}, {"delay_ms", whole_ms(delay)}});
      break;
  }
  // No old agent is handed over, so the task begins with the back-off.
  start_respawn(state, std::nullopt, delay, slot);
}

// An open circuit does not count as an agent coming back, even though refill_slots could fill its
// slot after the pause. The pool must exist when this is called.
bool all_agents_gone(const HarnessState& state) {
  const bool pending =
      std::any_of(state.circuits.begin(), state.circuits.end(), [](const SlotCircuit& c) { return c.respawn_pending; });
  return state.pool->occupied_slots() + state.pool->in_flight.size() == 0 && !pending;
}

bool drain_ready_join_results(HarnessState& state) {
  for (;;) {
    auto ended = state.pool->tasks.try_join_next();
    if (!ended) return false;
    if (ended->result) continue;  // its PromptResult comes through the result queue
    log::error(kCrashRecoveryLogTarget, "agent task panicked: " + ended->result.error().message());
    recover_panicked_agent(state, ended->result.error());
    // Asked after each recovery, because a panic under an open circuit can take the last agent.
    // Returning here leaves any further ended tasks uncollected.
    if (all_agents_gone(state)) return true;
  }
}

// ---- the main loop's side ----------------------------------------------------

bool take_respawn_result(HarnessState& state, RespawnResult r) {
  const std::size_t slot = r.slot;
  // A result for a slot without a circuit is dropped, together with any agent it holds.
  if (slot >= state.circuits.size()) return false;
  auto& circuit = state.circuits[slot];
  // Cleared for success and failure alike; left set, it would make refill_slots skip the slot for
  // good.
  circuit.respawn_pending = false;
  if (!r.result) {
    // A failed respawn opens the circuit directly, without going through the crash count: a
    // failure at 100 s pauses the slot until 400 s.
    circuit.open_until = state.clock->now() + kCircuitOpenFor;
    log::warn(kCrashRecoveryLogTarget, "respawn failed: " + r.result.error() + " — circuit re-opened",
              {{"agent", slot}});
    return false;
  }
  if (state.pool == nullptr) return false;  // the pool went to sleep meanwhile; the agent goes
  // The circuit's crashes are kept, so a new agent that soon crashes is counted together with its
  // predecessors.
  state.pool->return_agent(
      agent_from_respawn(std::move(*r.result), slot, state.config->model, state.config->effort_level));
  log::info(kCrashRecoveryLogTarget, "respawn complete", {{"agent", slot}});
  return true;
}

bool drain_respawn_results(HarnessState& state) {
  bool returned = false;
  for (;;) {
    auto r = state.respawn_rx.try_recv();
    if (!r) break;
    // The call stands left of the || so that it runs for every result; the other way round, the
    // first returned agent would make the loop discard the rest unhandled.
    returned = take_respawn_result(state, std::move(*r)) || returned;
  }
  // Reaps the ended tasks and ignores their outcomes, since the guards have reported through the
  // queue.
  while (state.respawn_tasks.try_join_next()) {
  }
  return returned;
}

void refill_slots(HarnessState& state) {
  if (state.pool == nullptr) return;
  const auto now = state.clock->now();
  for (std::size_t slot = 0; slot < state.pool->slots.size() && slot < state.circuits.size(); ++slot) {
    auto& circuit = state.circuits[slot];
    // Skips a slot that holds an agent, has one out on a turn or awaits one, as a respawn there
    // would yield a second agent for it.
    if (state.pool->slots[slot] || state.pool->slot_in_use(slot) || circuit.respawn_pending) continue;
    if (circuit.open_until) {
      if (now < *circuit.open_until) continue;
      // Without this the passed open_until would remain, and the new agent's first crash would be
      // granted another probe instead of opening the circuit.
      circuit.reset_half_open(now);
    }
    log::info(kCrashRecoveryLogTarget, "slot refill: spawning background respawn", {{"agent", slot}});
    start_respawn(state, std::nullopt, Clock::duration::zero(), slot);
  }
}

}  // namespace vorn::acp
