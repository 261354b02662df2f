#pragma once
// The messages that travel between the main loop and a running turn: steering
// requests with their acknowledgement, the one control signal a turn may
// receive, and whether a native steer can reach the turn's agent. The prompt read loop of the ACP client reads
// SteerRequest values and answers each on its one-shot; the pool sends them and the signals.

#include <atomic>
#include <cstdint>
#include <functional>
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
  // Told by the client, as the agent answers, whether the steer was injected
  // into the running prompt (true) or did not reach it (false: refused, or
  // never written); not told when no answer comes before the prompt ends.
  // Called on the turn's thread, before the ack is sent.
  std::function<void(bool injected)> noted;
};

// At most one per turn; a sender dropped without a signal counts as Cancel.
struct ControlSignal {
  enum class Kind { Cancel, Interrupt, Steer, Rotate, SwitchModel };
  Kind kind = Kind::Cancel;
  std::string model_id;                   // SwitchModel
  std::optional<std::string> request_id;  // SwitchModel

  bool operator==(const ControlSignal&) const = default;
};

// Whether a native steer can reach the agent of a running channel turn: it
// advertised steering in its initialize answer, or reports the run id of its
// running turn. The turn's client keeps it up to date and the main loop reads
// it (each may run on its own thread).
class NativeSteer {
 public:
  NativeSteer() = default;
  NativeSteer(const NativeSteer&) = delete;
  NativeSteer& operator=(const NativeSteer&) = delete;

  bool available() const { return on_.load(); }
  void set(bool on) { on_.store(on); }

 private:
  std::atomic<bool> on_{false};
};

}  // namespace vorn::acp
