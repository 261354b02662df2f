/*
 * Pairs waiting channel batches, or a heartbeat prompt, with idle agents and spawns each pair as a
 * turn task. The agent moves into the task, while a TaskMeta stays in the pool's in_flight map
 * under the task's id and holds the sending ends the turn listens to. Control signals reach a
 * running turn through that record, and the first one uses up its sender. The MCP server list
 * depends on the configuration alone.
 */
#include "vorn-acp/src/lib/dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/pool/turn.hpp"

namespace vorn::acp {

namespace log = platform::log;

namespace {

constexpr std::string_view kDispatchLogTarget = "vorn_acp::dispatch";

}  // namespace

std::vector<std::pair<Uuid, ThreadTags>> dispatch_pending(HarnessState& state) {
  std::vector<std::pair<Uuid, ThreadTags>> started;
  if (state.pool == nullptr || state.queue == nullptr || !state.context) return started;
  AgentPool& pool = *state.pool;
  EventQueue& queue = *state.queue;
  for (;;) {
    // Asked before a batch is taken: while every agent is busy, each event
    // that comes in calls this, and taking a batch only to put it back
    // costs the main loop as much as a burst's intake.
    if (!pool.has_idle_agent()) {
      if (queue.has_flushable_work()) {
        log::debug(kDispatchLogTarget, "pool_exhausted", {{"pending_channels", queue.pending_channels()}});
      }
      break;
    }
    auto batch = queue.flush_next();
    if (!batch) break;
    const Uuid channel = batch->channel_id;
    ThreadTags tags;
    if (!batch->events.empty()) tags = parse_thread_tags(batch->events.back().event);
    // Asked before the claim, because the claim can take the very agent that holds the session;
    // the answer goes only into the log.
    const bool affinity = pool.has_idle_session_for(channel);
    auto agent = pool.try_claim(channel);
    if (!agent) {
      log::debug(kDispatchLogTarget, "pool_exhausted", {{"pending_channels", queue.pending_channels()}});
      // The flush put the channel in flight, so handing the events back is not enough: without
      // mark_complete the channel would stay in flight with no turn to end it.
      queue.requeue_preserve_timestamps(std::move(*batch));
      queue.mark_complete(channel);
      break;
    }
    log::debug(kDispatchLogTarget, "agent_claimed",
               {{"agent", agent->index}, {"channel", channel.to_string()}, {"affinity_hit", affinity}});
    pool.prepare_channel_model(*agent, channel);
    TaskMeta meta;
    meta.channel = channel;
    meta.slot = agent->index;
    auto [steer_tx, steer_rx] = platform::async::bounded<SteerRequest>(1);
    meta.native_steer = std::make_shared<NativeSteer>();  // the client sets what the agent takes
    // The client gets the receiver and the record keeps the sender, with native_steer shared by
    // both. This has to come before the agent moves into the task.
    agent->client.install_steer_rx(std::move(steer_rx), meta.native_steer);
    meta.steer_tx = std::move(steer_tx);
    // The sizes are unsigned, so the cap keeps the subtraction below from wrapping: a batch two
    // events over kBatchSize leaves 0, one two events under it leaves 2.
    const std::size_t taken = std::min(batch->events.size(), EventQueue::kBatchSize);
    meta.carried = std::make_shared<CarriedEvents>(*batch, EventQueue::kBatchSize - taken);
    auto [control_tx, control_rx] = platform::async::oneshot<ControlSignal>();
    meta.control_tx = std::move(control_tx);
    meta.turn_id = Uuid::v4().to_string();
    TurnTask task{std::move(*agent), std::move(batch), std::nullopt,          meta.turn_id,
                  state.context,     pool.result_tx,   std::move(control_rx), meta.carried};
    const auto id = pool.tasks.spawn(run_prompt_task(std::move(task)));
    // Filed under the id that spawn returns; signal_in_flight_task later finds the turn by the
    // channel in this record.
    pool.in_flight.insert_or_assign(id, std::move(meta));
    started.emplace_back(channel, std::move(tags));
    state.last_activity = state.clock->now();
  }
  log::debug(kDispatchLogTarget, "dispatch_pending",
             {{"dispatched", started.size()}, {"queue_depth", queue.pending_channels()}});
  return started;
}

void dispatch_heartbeat(HarnessState& state) {
  if (state.heartbeat_in_flight || state.pool == nullptr || !state.context) return;
  AgentPool& pool = *state.pool;
  auto agent = pool.try_claim(std::nullopt);
  if (!agent) return;
  agent->channel_model.reset();
  // The built-in prompt is built on each call that gets here, since value_or evaluates its
  // argument even when a configured prompt wins.
  std::string prompt = state.context->heartbeat_prompt.value_or(
      builtin_heartbeat_prompt(platform::time::format_rfc3339(state.wall->now(), platform::time::kAutoPlusZero)));
  TaskMeta meta;
  // Channel and senders stay unset, so signal_in_flight_task has no way to reach this turn.
  meta.slot = agent->index;
  meta.turn_id = Uuid::v4().to_string();
  const std::size_t slot = agent->index;
  TurnTask task{std::move(*agent), std::nullopt,   std::move(prompt), meta.turn_id,
                state.context,     pool.result_tx, std::nullopt};
  const auto id = pool.tasks.spawn(run_prompt_task(std::move(task)));
  pool.in_flight.insert_or_assign(id, std::move(meta));
  // Set only once the task is spawned: a call that found no idle agent leaves it false, and the
  // next call tries again.
  state.heartbeat_in_flight = true;
  log::info(kDispatchLogTarget, "heartbeat_fired", {{"agent", slot}});
}

std::string control_signal_mode(const ControlSignal& signal) {
  switch (signal.kind) {
    case ControlSignal::Kind::Cancel:
      return "Cancel";
    case ControlSignal::Kind::Interrupt:
      return "Interrupt";
    case ControlSignal::Kind::Steer:
      return "Steer";
    case ControlSignal::Kind::Rotate:
      return "Rotate";
    case ControlSignal::Kind::SwitchModel:
      // Model m without a request id gives SwitchModel { model_id: "m", request_id: None }; with
      // the id r1 the last field reads request_id: "r1".
      return "SwitchModel { model_id: \"" + signal.model_id +
             "\", request_id: " + (signal.request_id ? "\"" + *signal.request_id + "\"" : std::string("None")) + " }";
  }
  return "Cancel";
}

bool signal_in_flight_task(AgentPool& pool, const Uuid& channel, ControlSignal signal) {
  TaskMeta* meta = pool.in_flight_for(channel);
  if (meta == nullptr || !meta->control_tx) return false;
  auto tx = std::move(*meta->control_tx);
  // Moving the value out leaves the optional engaged, so without the reset a second signal would
  // pass the check above with a spent sender.
  meta->control_tx.reset();
  log::info(kDispatchLogTarget, "control signal sent to in-flight task",
            {{"channel", channel.to_string()}, {"mode", control_signal_mode(signal)}});
  (void)tx.send(std::move(signal));  // a turn that has just ended drops it
  return true;
}

std::vector<McpServer> build_mcp_servers(const config::Config& config) {
  if (config.mcp_command.empty()) return {};
  McpServer server;
  // Only the last extension goes: /opt/x/tool.v2.sh is named tool.v2. A path ending in a slash has
  // no stem and falls back to mcp.
  const std::string stem = std::filesystem::path(config.mcp_command).stem().string();
  server.name = !stem.empty() && platform::text::is_valid_utf8(stem) ? stem : "mcp";
  server.command = config.mcp_command;
  server.env.push_back({"VORN_RELAY_URL", config.relay_url});
  server.env.push_back({"VORN_PRIVATE_KEY", config.keys.to_nsec()});
  const config::HarnessEnv& harness_env = config.environment;
  if (harness_env.auth_tag) server.env.push_back({"VORN_AUTH_TAG", *harness_env.auth_tag});
  if (harness_env.display_name) server.env.push_back({"VORN_ACP_DISPLAY_NAME", *harness_env.display_name});
  return {std::move(server)};
}

}  // namespace vorn::acp
