/*
 * Moves agents between their slots and the turns that claim them, and keeps each channel's chosen
 * model apart from the agents. A claimed agent is out of the pool's reach, so a model change drops
 * the channel's sessions in idle agents only. prepare_channel_model catches the rest: run on a
 * claimed agent before its turn, it compares the model a session was made for with the one now
 * wanted. Steering goes the other way, from a channel through the in-flight table to the running
 * turn's queue.
 */
#include "vorn-acp/src/pool/pool.hpp"

#include <algorithm>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp {

namespace log = platform::log;
namespace async = platform::async;

namespace {
constexpr std::string_view kPoolLogTarget = "vorn_acp::pool";
constexpr std::string_view kClaudeAdapter = "@agentclientprotocol/claude-agent-acp";
}  // namespace

std::string PromptSource::debug_text() const {
  if (!channel) return "Heartbeat";
  return "Channel(" + channel->to_string() + ")";
}

// ---- sessions --------------------------------------------------------------

void SessionState::invalidate(const PromptSource& source) {
  // A channel source leaves the heartbeat alone, and a heartbeat source leaves the channels alone.
  if (source.channel) {
    invalidate_channel(*source.channel);
    return;
  }
  heartbeat_session.reset();
  heartbeat_turns = 0;
  heartbeat_standing_delivered = false;
}

void SessionState::invalidate_all() {
  channels.clear();
  invalidate(PromptSource::heartbeat());
}

const ChannelSession* SessionState::find_channel(const Uuid& channel) const {
  const auto it = channels.find(channel);
  return it == channels.end() ? nullptr : &it->second;
}

ChannelSession* SessionState::find_channel(const Uuid& channel) {
  const auto it = channels.find(channel);
  return it == channels.end() ? nullptr : &it->second;
}

std::optional<std::string> SessionState::channel_session(const Uuid& channel) const {
  const ChannelSession* record = find_channel(channel);
  return record ? record->session_id : std::nullopt;
}

bool SessionState::invalidate_channel(const Uuid& channel) {
  const auto it = channels.find(channel);
  if (it == channels.end()) return false;
  // Read before the erase destroys the record. A record with only fetched context or deliveries is
  // erased too, but yields false.
  const bool had_session = it->second.session_id.has_value();
  channels.erase(it);
  return had_session;
}

void SessionState::mark_channel_delivery_success(const Uuid& channel, bool standing,
                                                 const std::set<std::string>& event_ids) {
  // Creates the channel's record if there is none, so a record can hold deliveries without a
  // session; has_channel_session stays false for it.
  auto& entry = channels[channel].delivered;
  if (!entry) entry.emplace();
  entry->standing = entry->standing || standing;
  for (const auto& id : event_ids) entry->event_ids.insert(id);
}

// ---- agents ----------------------------------------------------------------

bool OwnedAgent::has_system_prompt_support() const {
  if (agent_name == kClaudeAdapter) return true;
  // An unset flag does not equal true, so an agent that has not said it supports the extension
  // counts as not supporting it.
  if (agent_name == "ferlin") return ferlin_prompt_extension == true;
  return protocol_generation > 1;
}

std::optional<std::string> OwnedAgent::desired_model() const {
  if (channel_model) return channel_model->model_id;
  return model;
}

std::string_view TurnOutcome::label() const {
  switch (kind) {
    case Kind::Success:
      return "ok";
    case Kind::Error:
      return "error";
    case Kind::Exited:
      return "exited";
    case Kind::TimedOut:
      // Both hard variants share one label; whether the agent was recently active shows only in
      // the timeout field.
      return timeout == Timeout::Idle ? "idle_timeout" : "hard_timeout";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::CancelDrainTimeout:
      return "cancel_drain_timeout";
  }
  return "error";
}

// ---- the pool --------------------------------------------------------------

AgentPool::AgentPool(asio::any_io_executor executor, Slots s) : slots(std::move(s)), tasks(std::move(executor)) {
  auto [tx, rx] = async::unbounded<PromptResult>();
  result_tx = std::move(tx);
  result_rx = std::move(rx);
}

AgentPool AgentPool::from_slots(asio::any_io_executor executor, Slots slots) {
  return AgentPool(std::move(executor), std::move(slots));
}

std::optional<OwnedAgent> AgentPool::try_claim(const std::optional<Uuid>& preferred_channel) {
  // Moving out of the optional alone would leave the slot engaged with a moved-from agent, which
  // has_idle_agent and occupied_slots would still count.
  auto take = [](std::optional<OwnedAgent>& slot) { return std::exchange(slot, std::nullopt); };
  // With agents idle in slots 0 and 2 and the channel's session in slot 2, this pass takes slot 2;
  // without a match the next loop takes slot 0.
  if (preferred_channel) {
    for (auto& slot : slots) {
      if (slot && slot->sessions.has_channel_session(*preferred_channel)) return take(slot);
    }
  }
  for (auto& slot : slots) {
    if (slot) return take(slot);
  }
  return std::nullopt;
}

void AgentPool::return_agent(OwnedAgent agent) {
  const std::size_t index = agent.index;
  // Grows the table when needed: index 3 with two slots gives four, with slot 2 left empty.
  // Growing may move the slots, so no reference into them may be kept across this call.
  if (index >= slots.size()) slots.resize(index + 1);
  auto& slot = slots[index];
  if (slot) {
    log::error(kPoolLogTarget, "BUG: return_agent called for slot " + std::to_string(index) +
                                   " which is already occupied — overwriting");
  }
  slot.emplace(std::move(agent));
}

vorn::Result<PromptResult, async::RecvError> AgentPool::result_rx_try_recv() { return result_rx.try_recv(); }

// Returns a pointer into the map, valid until that entry is erased. Heartbeat turns have no
// channel and so never match.
TaskMeta* AgentPool::in_flight_for(const Uuid& channel) {
  for (auto& [id, meta] : in_flight) {
    if (meta.channel == channel) return &meta;
  }
  return nullptr;
}

// Never waits: a full queue is reported as an error at once. A missing turn gives PromptCompleted,
// while a turn that cannot take the request gives Transport with a text telling the cases apart.
vorn::Result<void, SteerError> AgentPool::send_steer(const Uuid& channel, SteerRequest request) {
  TaskMeta* meta = in_flight_for(channel);
  if (meta == nullptr) return std::unexpected(SteerError{SteerError::Kind::PromptCompleted});
  if (!meta->steer_tx) {
    return std::unexpected(SteerError{SteerError::Kind::Transport, 0, "steer_tx not installed"});
  }
  auto sent = meta->steer_tx->try_send(std::move(request));
  if (sent) return {};
  // The refused request (and with it its ack sender) goes with the error.
  if (sent.error().reason == async::SendFailure::Full) {
    return std::unexpected(SteerError{SteerError::Kind::Transport, 0, "no available capacity"});
  }
  return std::unexpected(SteerError{SteerError::Kind::Transport, 0, "channel closed"});
}

SwitchIdleOutcome AgentPool::switch_idle_agent_model(const Uuid& channel, const std::string& model_id,
                                                     const std::optional<std::string>& request_id) {
  for (auto& slot : slots) {
    // Only an idle agent with a session for the channel can answer, and the first one in slot
    // order decides for the channel.
    if (!slot || !slot->sessions.has_channel_session(channel)) continue;
    OwnedAgent& agent = *slot;
    // Without announced capabilities there is no catalog to check, and the model is accepted as
    // given.
    if (agent.capabilities &&
        !model_in_catalog(agent.capabilities->config_options, agent.capabilities->model_state, model_id)) {
      return SwitchIdleOutcome::UnsupportedModel;
    }
    // The model belongs to the channel, not to this agent: whichever agent
    // takes the channel's next turn applies it to a new session.
    set_channel_model(channel, ChannelModel{model_id, request_id, false});
    return SwitchIdleOutcome::Switched;
  }
  return SwitchIdleOutcome::NoIdleSession;
}

std::size_t AgentPool::invalidate_channel_sessions(const Uuid& channel) {
  std::size_t dropped = 0;
  for (auto& slot : slots) {
    // Session-less records of the channel are erased as well but not counted, so the result can be
    // lower than the number of records removed.
    if (slot && slot->sessions.invalidate_channel(channel)) ++dropped;
  }
  return dropped;
}

void AgentPool::set_channel_model(const Uuid& channel, ChannelModel model) {
  // A later choice replaces the earlier one whole, including a report that was still pending.
  channel_models_[channel] = std::move(model);
  invalidate_channel_sessions(channel);
}

const ChannelModel* AgentPool::channel_model(const Uuid& channel) const {
  auto it = channel_models_.find(channel);
  return it == channel_models_.end() ? nullptr : &it->second;
}

void AgentPool::prepare_channel_model(OwnedAgent& agent, const Uuid& channel) {
  // The agent may still carry the model of its previous turn's channel. Without this reset, a
  // channel with no choice of its own would run on that model.
  agent.channel_model.reset();
  auto it = channel_models_.find(channel);
  if (it == channel_models_.end()) return;
  ChannelModel& wanted = it->second;
  const ChannelSession* record = agent.sessions.find_channel(channel);
  // A session made with the agent's default has no model recorded, which equals no model id, so it
  // counts as outdated once the owner chooses one. Likewise a session made for "a" is outdated
  // when "b" is wanted.
  const bool current = record != nullptr && record->session_id && record->model == wanted.model_id;
  // The session check spares a record that has no session yet, so context already fetched for the
  // channel survives into the session about to be created.
  if (agent.sessions.has_channel_session(channel) && !current) agent.sessions.invalidate_channel(channel);
  // Copied before the flag is cleared below: the agent's copy keeps report_pending true while the
  // pool's turns false, so later turns do not report again.
  agent.channel_model = wanted;
  if (!current && wanted.report_pending) {
    // The session this turn creates reports the switch; only once.
    wanted.report_pending = false;
  } else {
    // Only the agent's copy is cleared. If the session is current, the pool's flag stays pending
    // for a later turn that has to create a session.
    agent.channel_model->report_pending = false;
  }
}

bool AgentPool::has_idle_agent() const {
  return std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
}

bool AgentPool::has_idle_session_for(const Uuid& channel) const {
  return std::any_of(slots.begin(), slots.end(),
                     [&](const auto& s) { return s && s->sessions.has_channel_session(channel); });
}

std::size_t AgentPool::occupied_slots() const {
  return static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
}

// Asks the in-flight table, not the slots: an empty slot alone does not show that a turn is
// running for it.
bool AgentPool::slot_in_use(std::size_t slot) const {
  return std::any_of(in_flight.begin(), in_flight.end(), [&](const auto& e) { return e.second.slot == slot; });
}

// ---- delivery receipts -----------------------------------------------------

std::string delivery_receipt_line(const Uuid& channel, const std::set<std::string>& event_ids) {
  std::string joined;
  for (const auto& id : event_ids) {  // a std::set is in ascending byte order
    // The separator goes before every id but the first, so "a" and "b" give "a,b". An empty set
    // leaves nothing after the colon.
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return "turn delivered Vorn events for channel " + channel.to_string() + ": " + joined;
}

void record_channel_delivery_success(OwnedAgent& agent, const Uuid& channel, bool standing,
                                     const std::set<std::string>& event_ids) {
  log::info(kPoolLogTarget, delivery_receipt_line(channel, event_ids));
  agent.sessions.mark_channel_delivery_success(channel, standing, event_ids);
}

}  // namespace vorn::acp
