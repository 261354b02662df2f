#pragma once
// The steps of a turn task, shared by its three sources: the set-up (the
// session, the context, the prompt's content: turn_setup.cpp), the ends of
// a prompt (the initial message, a finished or failed prompt, a control
// signal: turn_end.cpp) and the task that runs them in order (turn.cpp).
// Internal to the turn.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool/prompt_context.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-core/agent_turn_metric.hpp"

namespace vorn::acp::turn_steps {

inline constexpr std::string_view kPrompt = "pool::prompt";
inline constexpr std::string_view kTurnSession = "pool::session";
inline constexpr std::string_view kPool = "vorn_acp::pool";
inline constexpr std::chrono::seconds kControlCancelGrace{5};

// How the body of a turn ended: the outcome, the batch to hand back and the
// metric stop reason (none: no metric for this end).
struct TurnEnd {
  TurnOutcome outcome;
  std::optional<FlushBatch> batch;
  std::optional<core::StopReason> metric;
  // The agent finished the prompt: its events, and those steered into it,
  // are delivered.
  bool finished = false;
};

// The turn from its session to its end; the caller publishes the metric and
// hands the agent back.
struct Body {
  OwnedAgent& agent;
  const PromptContext& ctx;
  const PromptSource& source;
  const std::string& turn_id;
  const std::string& started_at;
  std::optional<FlushBatch>& batch;
  std::optional<std::string>& prompt_text;
  std::optional<platform::async::OneShotReceiver<ControlSignal>>& control;
  CarriedEvents* carried;    // channel turns: every event the turn carries
  ReactionGuard& reactions;  // the "👀" that come off at the end of the turn
  asio::any_io_executor executor;
  std::string session_id;
  // A control signal taken while the turn was setting up, for the prompt
  // step (which then never writes the prompt).
  std::optional<ControlSignal> early = std::nullopt;

  // The agent finished the prompt: what it carried, and what was injected
  // into it, is delivered.
  void prompt_finished() const {
    if (carried != nullptr) carried->prompt_ended(true);
  }
};

// Where the prompt stood when a control signal won the wait: never
// written (the session, the context or the model were still being set up),
// written and in flight, or answered (its response had been read).
enum class PromptStage { Unsent, InFlight, Answered };

// What the session step leaves for the rest of the turn: an end when no
// session could be had; whether the session is new; the huddle instructions
// and channel details a new channel session was resolved with.
struct SessionStep {
  std::optional<TurnEnd> end;
  bool new_session = false;
  std::optional<std::string> huddle;
  std::optional<PromptChannelInfo> channel_info;
};

// A prompt's content and what it delivers.
struct PromptContent {
  std::vector<std::string> texts;
  std::set<std::string> delivery;
  bool require_reply = false;
  bool standing_included = false;
};

// What a channel turn's prompt is built from besides its events: the
// channel's details, the conversation context and the profiles, read for the
// batch and the follow-ups that had reached the turn by then.
struct Gathered {
  std::optional<PromptChannelInfo> channel_info;
  std::optional<ConversationContext> conversation;
  std::optional<ProfileMap> profiles;
};

// ---- shared helpers (turn_end.cpp, turn_setup.cpp) ----

// The batch a failed turn hands back: in the queue dedup mode only.
std::optional<FlushBatch> per_dedup(const PromptContext& ctx, std::optional<FlushBatch>& batch);
// The texts as text blocks; the texts move into them.
std::vector<Json> text_blocks(std::vector<std::string> texts);
std::vector<std::string> batch_event_ids(const std::optional<FlushBatch>& batch);
platform::async::awaitable<void> publish_metric(const PromptContext& ctx, OwnedAgent& agent, const PromptSource& source,
                                                std::string session_id, std::string turn_id, core::StopReason stop);
// What a finished prompt delivered into its session: its own events and
// context, and the events steered into it.
void delivery_bookkeeping(OwnedAgent& agent, const PromptSource& source, std::set<std::string> delivery,
                          const CarriedEvents* carried);

// ---- the set-up (turn_setup.cpp) ----

// The turn's session: the heartbeat's, the channel's, or a new one (with the
// channel's core memory for its first session); b.session_id names it.
platform::async::awaitable<SessionStep> resolve_session(Body& b);
platform::async::awaitable<Gathered> gather_context(Body& b, std::optional<PromptChannelInfo> channel_info);
// The follow-ups that reached the turn before its prompt join its batch.
void take_follow_ups(Body& b);
PromptContent batch_content(Body& b, const Gathered& g, const StandingContext& standing, bool standing_in_session);

// ---- the ends (turn_end.cpp) ----

// The initial message of a new channel session; an end when it failed.
platform::async::awaitable<std::optional<TurnEnd>> initial_message(Body& b);
platform::async::awaitable<TurnEnd> after_control_signal(Body& b, ControlSignal signal, PromptStage stage);
platform::async::awaitable<TurnEnd> prompt_result(Body& b, vorn::Result<StopReason, AcpError> r,
                                                  const std::set<std::string>& delivery);
TurnEnd cancelled_during_setup(Body& b);

}  // namespace vorn::acp::turn_steps
