#pragma once
// One prompt turn of one agent, from start to end: the session (reused,
// created or rotated), the context the prompt needs, the prompt itself
// under the control signals of the main loop, how the turn ended, the turn
// metric, and the agent handed back in a PromptResult. The task owns its
// agent from start to result; nobody else touches it meanwhile.

#include <memory>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool/prompt_context.hpp"
#include "vorn-core/agent_turn_metric.hpp"

namespace vorn::acp {

struct TurnTask {
  OwnedAgent agent;
  std::optional<FlushBatch> batch;         // a channel turn
  std::optional<std::string> prompt_text;  // a heartbeat turn
  std::string turn_id;
  std::shared_ptr<const PromptContext> context;
  platform::async::UnboundedSender<PromptResult> results;
  std::optional<platform::async::OneShotReceiver<ControlSignal>> control;
  // A channel turn's record of every event it carries.
  std::shared_ptr<CarriedEvents> carried = nullptr;
};

platform::async::awaitable<void> run_prompt_task(TurnTask task);

// "heartbeat" or "channel <uuid>".
std::string prompt_label(const PromptSource& source);
void log_stop_reason(const PromptSource& source, StopReason reason);
core::StopReason metric_stop_reason(StopReason reason);

// The batch a cancelled turn hands back, by its signal (queue dedup only).
std::optional<FlushBatch> requeue_cancelled_batch(bool dedup_queue, const ControlSignal& signal,
                                                  std::optional<FlushBatch> batch);

struct ControlCancelFailure {
  std::optional<FlushBatch> batch;
  TurnOutcome outcome;
  bool invalidate_all = false;
};
ControlCancelFailure classify_control_cancel_failure(const PromptContext& context, const AcpError& error,
                                                     const ControlSignal& signal, std::optional<FlushBatch> batch);

// A signal that arrived after the response: rotate and switch still drop
// the source's session.
void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal);

// Removes the steer receiver and hands the agent back; a result queue
// nobody reads takes the agent with the discarded result.
void send_prompt_result(platform::async::UnboundedSender<PromptResult>& results, std::string turn_id, OwnedAgent agent,
                        PromptSource source, TurnOutcome outcome, std::optional<FlushBatch> batch);

// The built-in heartbeat prompt for the given time text.
std::string builtin_heartbeat_prompt(std::string_view now_rfc3339);

}  // namespace vorn::acp
