#pragma once
// The agents of the harness, each in a numbered slot, with what the harness
// has learned about them and the ACP sessions they hold per channel; the
// table of turns in flight; and the records that travel between the main
// loop and a turn task.
//
// An agent belongs to exactly one party at a time: its slot while idle, the
// turn task that claimed it, or the PromptResult on its way back. The pool
// and every agent in a slot belong to the main loop's task, which uses them
// without locks; nothing here waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/acp/client.hpp"
#include "vorn-acp/src/acp/error.hpp"
#include "vorn-acp/src/acp/turn_messages.hpp"
#include "vorn-acp/src/queue/carried_events.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/dedup.hpp"

namespace vorn::acp {

// What a turn answers: a channel's batch, or the heartbeat.
struct PromptSource {
  std::optional<Uuid> channel;  // absent: heartbeat

  static PromptSource heartbeat() { return {}; }
  static PromptSource for_channel(const Uuid& c) { return {c}; }
  bool is_heartbeat() const { return !channel.has_value(); }
  // "Channel(<uuid>)" or "Heartbeat".
  std::string debug_text() const;
  bool operator==(const PromptSource&) const = default;
};

// The model catalog an agent announced when a session was created.
struct AgentModelCapabilities {
  std::vector<OrderedJson> config_options;
  std::optional<std::string> thought_level_config_id;
  std::optional<OrderedJson> model_state;
};

// Event ids a channel session remembers having been given: more than twice
// the largest conversation context (100 messages) a turn can fetch, so no
// context message is given twice, but not every id of a session that runs
// for weeks. A burst fills the tables of every channel it reaches, and they
// stay full: 8 KiB a channel at this size, 32 KiB at four times it.
inline constexpr std::size_t kDeliveredIdsCapacity = 512;

// One channel's deliveries into its session: the event ids already in it
// (the last 256 to 511, as fingerprints) and whether the standing context was
// delivered in-band.
struct ChannelDelivery {
  relay::FingerprintDedup event_ids{kDeliveredIdsCapacity};
  bool standing = false;
};

// What an agent keeps for one channel: its session, and the context fetched
// for it before or with the session.
struct ChannelSession {
  std::optional<std::string> session_id;  // none: no session (yet)
  // The model the session was created for (none: the agent's default), so
  // a channel's model override reaches a session opened before it was made.
  std::optional<std::string> model;
  std::uint32_t turns = 0;
  std::optional<std::string> core_section;
  std::optional<std::string> canvas_section;
  std::optional<ChannelDelivery> delivered;
};

// An agent's ACP sessions: the heartbeat's, and one record per channel.
struct SessionState {
  std::optional<std::string> heartbeat_session;
  std::uint32_t heartbeat_turns = 0;
  bool heartbeat_standing_delivered = false;
  std::map<Uuid, ChannelSession> channels;

  // The channel's record, or null.
  const ChannelSession* find_channel(const Uuid& channel) const;
  ChannelSession* find_channel(const Uuid& channel);
  // The channel's session id, if it has a session.
  std::optional<std::string> channel_session(const Uuid& channel) const;

  void invalidate(const PromptSource& source);
  void invalidate_all();
  // Forgets every entry of the channel; true when it had a session.
  bool invalidate_channel(const Uuid& channel);
  // Sets the standing flag (never clears it) and adds the ids.
  void mark_channel_delivery_success(const Uuid& channel, bool standing, const std::set<std::string>& event_ids = {});
  bool has_channel_session(const Uuid& channel) const { return channel_session(channel).has_value(); }
};

// A model chosen by the owner for one channel.
struct ChannelModel {
  std::string model_id;
  std::optional<std::string> request_id;
  // The next session created for the channel reports the switch.
  bool report_pending = false;

  bool operator==(const ChannelModel&) const = default;
};

struct OwnedAgent {
  AcpClient client;
  std::string agent_name = "unknown";
  SessionState sessions;
  std::optional<AgentModelCapabilities> capabilities;
  std::optional<std::string> model;
  std::optional<std::string> switch_request_id;
  std::optional<std::string> effort_level;
  std::size_t index = 0;
  std::uint32_t protocol_generation = 1;
  bool model_overridden = false;
  bool switch_report_pending = false;
  std::optional<bool> ferlin_prompt_extension;
  // Set by dispatch for the turn it starts: the owner's model for the
  // turn's channel, which wins over `model` for that channel's sessions.
  std::optional<ChannelModel> channel_model;

  bool has_system_prompt_support() const;
  // The model a new session of this turn applies, with its request id.
  std::optional<std::string> desired_model() const;
};

// How a turn ended; `label()` names it in logs and observer frames.
struct TurnOutcome {
  enum class Kind { Success, Error, Exited, TimedOut, Cancelled, CancelDrainTimeout };
  enum class Timeout { HardNotRecentlyActive, HardRecentlyActive, Idle };

  Kind kind = Kind::Success;
  StopReason stop_reason = StopReason::EndTurn;  // Success
  AcpError error;                                // Error
  Timeout timeout = Timeout::Idle;               // TimedOut
  std::chrono::nanoseconds grace{};              // CancelDrainTimeout
  // Cancelled: the turn ended before its prompt was written, so the agent
  // never saw its batch.
  bool before_prompt = false;

  static TurnOutcome success(StopReason r) { return {Kind::Success, r}; }
  static TurnOutcome failed(AcpError e) { return {Kind::Error, StopReason::EndTurn, std::move(e)}; }
  static TurnOutcome exited() { return {Kind::Exited}; }
  static TurnOutcome timed_out(Timeout t) { return {Kind::TimedOut, StopReason::EndTurn, {}, t}; }
  static TurnOutcome cancelled() { return {Kind::Cancelled}; }
  static TurnOutcome cancelled_before_prompt() {
    TurnOutcome o{Kind::Cancelled};
    o.before_prompt = true;
    return o;
  }
  static TurnOutcome cancel_drain_timeout(std::chrono::nanoseconds waited) {
    return {Kind::CancelDrainTimeout, StopReason::EndTurn, {}, Timeout::Idle, waited};
  }

  // "ok", "error", "exited", "hard_timeout", "idle_timeout", "cancelled",
  // "cancel_drain_timeout".
  std::string_view label() const;
};

// What a turn hands back. Where each event it carried stands is in the
// turn's record of them (TaskMeta::carried), not here: `batch` says only
// whether the prompt's undelivered events go back (and with what framing)
// or are given up.
struct PromptResult {
  OwnedAgent agent;
  std::string turn_id;
  std::optional<FlushBatch> batch;
  TurnOutcome outcome;
  PromptSource source;
};

// One turn in flight.
struct TaskMeta {
  std::optional<platform::async::OneShotSender<ControlSignal>> control_tx;  // taken on first use
  std::string turn_id;
  std::size_t slot = 0;
  std::optional<platform::async::Sender<SteerRequest>> steer_tx;
  // Channel turns: whether a native steer reaches the agent, and the record
  // of every event the turn carries; shared with the turn.
  std::shared_ptr<NativeSteer> native_steer;
  std::shared_ptr<CarriedEvents> carried;
  std::optional<Uuid> channel;
};

enum class SwitchIdleOutcome { Switched, UnsupportedModel, NoIdleSession };

class AgentPool {
 public:
  using Slots = std::vector<std::optional<OwnedAgent>>;

  // A new result queue, an empty task set on `executor`, no turns.
  static AgentPool from_slots(asio::any_io_executor executor, Slots slots);

  AgentPool(AgentPool&&) noexcept = default;
  AgentPool& operator=(AgentPool&&) noexcept = default;

  // An idle agent holding the channel's session first, else the lowest
  // occupied slot; the slot becomes empty.
  std::optional<OwnedAgent> try_claim(const std::optional<Uuid>& preferred_channel);
  // Into the slot of its index; an occupant is a bug, logged and replaced.
  void return_agent(OwnedAgent agent);
  [[nodiscard]] vorn::Result<PromptResult, platform::async::RecvError> result_rx_try_recv();

  [[nodiscard]] vorn::Result<void, SteerError> send_steer(const Uuid& channel, SteerRequest request);
  SwitchIdleOutcome switch_idle_agent_model(const Uuid& channel, const std::string& model_id,
                                            const std::optional<std::string>& request_id);
  std::size_t invalidate_channel_sessions(const Uuid& channel);

  // ---- the owner's model per channel ----
  // Recorded when a switch is accepted for a channel; every idle agent's
  // session of the channel is dropped so the next turn opens one with it.
  void set_channel_model(const Uuid& channel, ChannelModel model);
  const ChannelModel* channel_model(const Uuid& channel) const;
  // For a turn of `channel` on `agent`: hands the channel's model to the
  // agent (a pending report goes with it, once) and drops the agent's
  // session of the channel when it was made for another model.
  void prepare_channel_model(OwnedAgent& agent, const Uuid& channel);

  // ---- views ----
  bool has_idle_agent() const;
  bool has_idle_session_for(const Uuid& channel) const;
  std::size_t occupied_slots() const;
  std::size_t slot_count() const { return slots.size(); }
  // The record of the channel's turn, if one is in flight.
  TaskMeta* in_flight_for(const Uuid& channel);
  bool slot_in_use(std::size_t slot) const;

  Slots slots;
  platform::async::UnboundedSender<PromptResult> result_tx;
  platform::async::Receiver<PromptResult> result_rx;
  platform::async::TaskSet<void> tasks;
  std::map<platform::async::TaskId, TaskMeta> in_flight;

 private:
  AgentPool(asio::any_io_executor executor, Slots slots);

  std::map<Uuid, ChannelModel> channel_models_;
};

// "turn delivered Vorn events for channel {}: {}" with the ids sorted and
// joined by ",".
std::string delivery_receipt_line(const Uuid& channel, const std::set<std::string>& event_ids);
// Logs the receipt line and marks the ids delivered.
void record_channel_delivery_success(OwnedAgent& agent, const Uuid& channel, bool standing,
                                     const std::set<std::string>& event_ids);

}  // namespace vorn::acp
