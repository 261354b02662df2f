#pragma once
// The messages that travel between the main loop and a running turn: steering
// requests with their acknowledgement, the one control signal a turn may
// receive, and the gate that tells the main loop where the turn's prompt
// stands. The prompt read loop of the ACP client reads SteerRequest values
// and answers each on its one-shot; the pool sends them and the signals.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/async/oneshot.hpp"

namespace vorn::acp {

struct SteerError {
  enum class Kind {
    AgentError,            // `code`, `message`: the agent answered the steer with an error
    Transport,             // `message`: not handed over (pool or write failure)
    ExpectedRunIdMissing,  // neither steering transport is available
    OutcomeRejected,       // `message`: the outcome the agent answered
    PromptCompleted,       // no turn runs in the channel
  };
  Kind kind = Kind::Transport;
  std::int64_t code = 0;
  std::string message;

  bool operator==(const SteerError&) const = default;
};

struct SteerAck {
  enum class Kind {
    Success,                 // `session_id`: the session the steer went into
    Err,                     // `error`
    PromptCompletedNeutral,  // the turn ended before the steer was answered
  };
  Kind kind = Kind::Success;
  std::string session_id;
  SteerError error;

  static SteerAck success(std::string session_id) { return {Kind::Success, std::move(session_id), {}}; }
  static SteerAck err(SteerError e) { return {Kind::Err, {}, std::move(e)}; }
  static SteerAck prompt_completed_neutral() { return {Kind::PromptCompletedNeutral, {}, {}}; }
  bool operator==(const SteerAck&) const = default;
};

struct SteerRequest {
  std::vector<std::string> content;  // one text block each, in order
  platform::async::OneShotSender<SteerAck> ack;
  // The event the steer delivers (64 lowercase hex), remembered by the
  // client when the steer lands so the turn can clear its reactions.
  std::string event_id;
};

// At most one per turn; a sender dropped without a signal counts as Cancel.
struct ControlSignal {
  enum class Kind { Cancel, Interrupt, Steer, Rotate, SwitchModel };
  Kind kind = Kind::Cancel;
  std::string model_id;                   // SwitchModel
  std::optional<std::string> request_id;  // SwitchModel

  bool operator==(const ControlSignal&) const = default;
};

// Where a channel turn's prompt stands, shared by the turn and the main loop
// (each may run on its own thread). A follow-up that reaches the turn before
// its prompt is written claims the turn: the prompt is then never written,
// and the turn's events go out again together with the follow-up. Once the
// turn has opened its prompt, a follow-up can only be steered into it, and
// only when the agent takes native steers (`native_steer`); otherwise it
// waits for the channel's next turn, since cancelling a prompt the agent has
// (or may have) answered would put its events before the agent twice.
class PromptGate {
 public:
  enum class Stage { Preparing, Claimed, Prompting };

  explicit PromptGate(bool native_steer) : native_steer_(native_steer) {}
  PromptGate(const PromptGate&) = delete;
  PromptGate& operator=(const PromptGate&) = delete;

  // The turn, right before it writes its prompt: false when a follow-up
  // claimed the turn first (its control signal is on the way).
  bool open_prompt() { return move_from_preparing(Stage::Prompting); }
  // A follow-up: true when it claimed the turn before its prompt.
  bool claim_before_prompt() { return move_from_preparing(Stage::Claimed); }
  Stage stage() const { return stage_.load(); }

  // Whether a native steer can reach the agent now: it advertised steering
  // in its initialize answer, or reports the run id of its running turn.
  bool native_steer() const { return native_steer_.load(); }
  void set_native_steer(bool on) { native_steer_.store(on); }

 private:
  bool move_from_preparing(Stage to) {
    Stage expected = Stage::Preparing;
    return stage_.compare_exchange_strong(expected, to);
  }

  std::atomic<Stage> stage_{Stage::Preparing};
  std::atomic<bool> native_steer_;
};

}  // namespace vorn::acp
