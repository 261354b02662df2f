/*
 * Settles how a turn ends. A prompt's own result comes in through prompt_result, a control signal
 * through after_control_signal, a failed initial message through initial_message and a cancelled
 * set-up through cancelled_during_setup. These work on the turn's shared Body and describe the end
 * in a TurnEnd: the outcome, the batch to hand back if its events should be asked again, the stop
 * reason for the metric, and whether the prompt finished. On the way they drop the sessions that
 * the outcome has made unusable. The functions after the turn_steps namespace hold the rules for
 * batches, outcomes and stop reasons that these paths share.
 */
#include <utility>

#include "platform/log/log.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/pool/turn.hpp"
#include "vorn-acp/src/pool/turn_metric.hpp"
#include "vorn-acp/src/pool/turn_steps.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;

namespace turn_steps {

namespace {

constexpr std::chrono::seconds kRecentActivity{60};

using Kind = AcpError::Kind;

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

// The bound is exclusive: 59 s of silence still counts as recent activity, exactly 60 s does not.
bool recently_active(std::chrono::nanoseconds silence) { return silence < kRecentActivity; }

std::string silence_text(std::chrono::nanoseconds silence) { return platform::time::format_duration(silence); }

// Hitting the token or request limit rotates at once and leaves the counter alone. Otherwise the
// finished turn is counted, and a max_turns_per_session of 0 turns counting off. With a maximum of
// 3, the first two turns bring the count to 1 and 2 and keep the session; the third reaches 3 and
// drops it.
void rotate_if_due(OwnedAgent& agent, const PromptContext& ctx, const PromptSource& source, StopReason reason) {
  bool rotate = reason == StopReason::MaxTokens || reason == StopReason::MaxTurnRequests;
  if (!rotate && ctx.max_turns_per_session > 0) {
    // Must stay a reference: the increment below has to land in the stored counter of the channel
    // or the heartbeat.
    std::uint32_t& count =
        source.channel ? agent.sessions.channels[*source.channel].turns : agent.sessions.heartbeat_turns;
    ++count;
    rotate = count >= ctx.max_turns_per_session;
  }
  if (!rotate) return;
  log::info(kTurnSession, "rotating session for " + source.debug_text() + " after " + std::string(to_string(reason)));
  agent.sessions.invalidate(source);
}

// A prompt the agent finished: what it delivered is recorded, the session
// rotated when due.
TurnEnd finished_prompt(Body& b, StopReason r, const std::set<std::string>& delivery) {
  log_stop_reason(b.source, r);
  b.prompt_finished();
  // Recorded before the rotation check, because that check may invalidate the session. In the
  // other order the delivery would be noted for a session that was just dropped.
  delivery_bookkeeping(b.agent, b.source, delivery, b.carried);
  rotate_if_due(b.agent, b.ctx, b.source, r);
  // No batch goes back, since its events were answered. The final true marks the prompt as
  // finished, which run_turn passes on to the carried events.
  return TurnEnd{TurnOutcome::success(r), std::nullopt, metric_stop_reason(r), true};
}

}  // namespace

// Moves the batch out of the caller's optional, which then still holds a value but a moved-from
// one, so take it once per turn. Without queue dedup the batch is left where it is and nothing is
// handed back.
std::optional<FlushBatch> per_dedup(const PromptContext& ctx, std::optional<FlushBatch>& batch) {
  if (!ctx.dedup_queue) return std::nullopt;
  return std::move(batch);
}

// The ids are taken by value so that they live in the coroutine's frame; context, agent and source
// are references and must outlive the await.
async::awaitable<void> publish_metric(const PromptContext& ctx, OwnedAgent& agent, const PromptSource& source,
                                      std::string session_id, std::string turn_id, core::StopReason stop) {
  // Taken before the relay check, so that the usage is collected from the client even when there
  // is nowhere to publish it.
  auto usage = agent.client.take_turn_usage();
  if (!ctx.relay) co_return;
  TurnMetricTurn turn{session_id, turn_id, source.channel, stop};
  co_await publish_agent_turn_metric(*ctx.relay, ctx.owner, ctx.harness, turn, std::move(usage));
}

// What a finished prompt delivered into its session: its own events and
// context, and the events steered into it.
void delivery_bookkeeping(OwnedAgent& agent, const PromptSource& source, std::set<std::string> delivery,
                          const CarriedEvents* carried) {
  // An agent without system prompt support gets the standing context inside its prompts, so only
  // for such an agent does a finished prompt prove it delivered.
  const bool standing = !agent.has_system_prompt_support();
  if (source.channel) {
    if (carried != nullptr) {
      // Steered events join the turn's own ids; the set absorbs an id that is in both.
      for (auto& id : carried->delivered()) delivery.insert(std::move(id));
    }
    record_channel_delivery_success(agent, *source.channel, standing, delivery);
  } else if (standing) {
    // turn_body reads this flag to decide whether the next heartbeat prompt must carry the
    // standing context again.
    agent.sessions.heartbeat_standing_delivered = true;
  }
}

// None means the message went through and the turn goes on to its prompt; a TurnEnd ends the turn
// here. The source must have a channel and the context an initial message, as both are
// dereferenced unchecked; turn_body tests them first. The control receiver is not watched
// meanwhile, so a signal waits until turn_body's next stop_before_prompt.
async::awaitable<std::optional<TurnEnd>> initial_message(Body& b) {
  const Uuid channel = *b.source.channel;
  const std::string channel_text = channel.to_string();
  const std::string& session_id = b.session_id;
  log::info(kTurnSession, "sending initial_message to session " + session_id + " for channel " + channel_text);
  StandingContext standing;
  standing.base = b.ctx.session.base_prompt;
  standing.system = b.ctx.session.system_prompt;
  standing.team_instructions = b.ctx.session.team_instructions;
  if (const ChannelSession* record = b.agent.sessions.find_channel(channel)) {
    standing.core_memory = record->core_section;
    standing.channel_canvas = record->canvas_section;
  }
  const unsigned mode = b.agent.has_system_prompt_support() ? 2 : 1;
  std::vector<std::string> texts;
  texts.push_back(prepend_standing_for_legacy(mode, standing, *b.ctx.initial_message));
  auto r = co_await b.agent.client.session_prompt_blocks_with_idle_timeout(session_id, text_blocks(std::move(texts)),
                                                                           b.ctx.idle_timeout, b.ctx.max_turn_duration);
  // Gives the initial message its own metric id beside the turn's: turn "t1" reports it as
  // "t1:initial".
  const std::string initial_id = b.turn_id + ":initial";
  if (r) {
    log::info(kTurnSession, "initial_message complete for channel " + channel_text + ": " + std::string(to_string(*r)));
    // Lets later turns of this session leave the standing context out. The current turn learns it
    // from turn_body, which sets its own flag.
    if (!b.agent.has_system_prompt_support()) b.agent.sessions.mark_channel_delivery_success(channel, true);
    co_await publish_metric(b.ctx, b.agent, b.source, session_id, initial_id, metric_stop_reason(*r));
    co_return std::nullopt;
  }
  // Refers into r, which stays in the coroutine's frame across the awaits below.
  const AcpError& e = r.error();
  TurnEnd end;
  // Taken ahead of the branches because the turn's own prompt was never sent, so its events go
  // back whichever way the initial message failed.
  end.batch = per_dedup(b.ctx, b.batch);
  if (e.kind == Kind::AgentExited) {
    // The sessions lived in the process that is gone, so those of other channels go too, not just
    // this one's.
    b.agent.sessions.invalidate_all();
    end.outcome = TurnOutcome::exited();
  } else if (e.kind == Kind::IdleTimeout) {
    log::warn(kTurnSession, "initial_message idle timeout (" + seconds_text(b.ctx.idle_timeout) + "s) for channel " +
                                channel_text + " — cancelling");
    auto cancel = co_await b.agent.client.cancel_with_cleanup(session_id);
    if (cancel) {
      // Published under the initial message's id, as the agent may have used tokens before it was
      // cancelled.
      co_await publish_metric(b.ctx, b.agent, b.source, session_id, initial_id, metric_stop_reason(*cancel));
      b.agent.sessions.invalidate_channel(channel);
      end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
    } else if (cancel.error().kind == Kind::AgentExited) {
      b.agent.sessions.invalidate_all();
      end.outcome = TurnOutcome::exited();
    } else {
      log::error(kTurnSession,
                 "cancel_with_cleanup failed during initial_message timeout: " + cancel.error().message());
      // The cancel was not confirmed, so the state of the session is unknown and it is not reused.
      // The outcome remains the idle timeout that started this.
      b.agent.sessions.invalidate(b.source);
      end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
    }
  } else if (e.kind == Kind::HardTimeout) {
    // For a hard timeout the error's duration is how long the agent had been silent, not the cap:
    // 5 s gives HardRecentlyActive, 90 s gives HardNotRecentlyActive.
    const bool recent = recently_active(e.duration);
    log::error(kTurnSession, "hard timeout (" + seconds_text(b.ctx.max_turn_duration) + "s cap, silence " +
                                 silence_text(e.duration) + ", recently_active=" + (recent ? "true" : "false") +
                                 ") during initial_message for channel " + channel_text +
                                 " — agent process is unrecoverable");
    b.agent.sessions.invalidate_all();
    end.outcome = TurnOutcome::timed_out(recent ? TurnOutcome::Timeout::HardRecentlyActive
                                                : TurnOutcome::Timeout::HardNotRecentlyActive);
  } else {
    log::error(kTurnSession,
               "initial_message failed for channel " + channel_text + ": " + e.message() + " — invalidating session");
    b.agent.sessions.invalidate(b.source);
    end.outcome = TurnOutcome::failed(e);
  }
  co_return end;
}

// The stage decides the path: an answered prompt is a success, an unsent one ends without a word
// to the agent, and one in flight is cancelled within a grace period. The signal decides whether
// the batch goes back and, for an unsent prompt, whether the session is dropped.
async::awaitable<TurnEnd> after_control_signal(Body& b, ControlSignal signal, PromptStage stage) {
  using SK = ControlSignal::Kind;
  const bool drops = signal.kind == SK::Rotate || signal.kind == SK::SwitchModel;
  if (stage == PromptStage::Answered) {
    log::debug(kPrompt, drops ? "rotate/switch signal arrived but turn already completed — invalidating session"
                              : "control signal arrived but turn already completed — treating as success");
    // Only the signal and the stage reach this function, not the prompt's real stop reason, so
    // EndTurn stands for it.
    log_stop_reason(b.source, StopReason::EndTurn);
    b.prompt_finished();
    // The finished flag makes turn_body record the delivery and only then drop the session for a
    // rotate or switch, which is why nothing is invalidated here.
    co_return TurnEnd{TurnOutcome::success(StopReason::EndTurn), std::nullopt, core::StopReason::EndTurn, true};
  }
  if (stage == PromptStage::Unsent) {
    // The agent never saw the batch: it goes back by the signal's rule, to
    // go out as new events. The session saw no prompt of this turn, so it
    // stays for the channel's next turn, unless the signal asks for a new
    // one.
    log::info(kPrompt, "control signal arrived before the prompt was sent — cancelling the turn for " +
                           prompt_label(b.source) + (drops ? " and dropping its session" : ", keeping its session"));
    if (drops) b.agent.sessions.invalidate(b.source);
    b.agent.client.set_require_reply(std::nullopt);  // it was this prompt's, not the agent's next one's
    co_return TurnEnd{TurnOutcome::cancelled_before_prompt(),
                      requeue_cancelled_batch(b.ctx.dedup_queue, signal, std::move(b.batch)), std::nullopt};
  }
  // From here the grace period is the limit, not what is left of the turn's own cap.
  b.agent.client.clear_current_hard_deadline();
  auto cancel =
      co_await b.agent.client.cancel_with_cleanup_until(b.session_id, b.ctx.clock->now() + kControlCancelGrace);
  // With the turn's deadline cleared, a hard timeout here means that the grace period ran out. It
  // is renamed so that the outcome reports a cancel that did not drain, with the grace as its
  // duration.
  if (!cancel && cancel.error().kind == Kind::HardTimeout) {
    cancel = std::unexpected(AcpError::timeout(Kind::CancelTimeout, kControlCancelGrace));
  }
  if (cancel && *cancel != StopReason::Cancelled) {
    // The agent had finished the prompt before the cancel reached it: its
    // events were answered and must not be asked again.
    log::info(kPrompt, "turn for " + prompt_label(b.source) + " ended " + std::string(to_string(*cancel)) +
                           " before the cancel reached the agent — its events count as answered");
    log_stop_reason(b.source, *cancel);
    b.prompt_finished();
    co_return TurnEnd{TurnOutcome::success(*cancel), std::nullopt, metric_stop_reason(*cancel), true};
  }
  if (cancel) {
    log_stop_reason(b.source, *cancel);
    b.agent.sessions.invalidate(b.source);
    co_return TurnEnd{TurnOutcome::cancelled(), requeue_cancelled_batch(b.ctx.dedup_queue, signal, std::move(b.batch)),
                      core::StopReason::Cancelled};
  }
  // The signal decides what becomes of the batch, the error decides the outcome and how many
  // sessions are lost.
  auto failure = classify_control_cancel_failure(b.ctx, cancel.error(), signal, std::move(b.batch));
  if (failure.invalidate_all) {
    b.agent.sessions.invalidate_all();
  } else {
    b.agent.sessions.invalidate(b.source);
  }
  co_return TurnEnd{std::move(failure.outcome), std::move(failure.batch), core::StopReason::Error};
}

async::awaitable<TurnEnd> prompt_result(Body& b, vorn::Result<StopReason, AcpError> r,
                                        const std::set<std::string>& delivery) {
  if (r) co_return finished_prompt(b, *r, delivery);
  const AcpError& e = r.error();
  // The default for a failed prompt; the cases below replace only what differs. The batch has
  // already left b.batch at this point.
  TurnEnd end{TurnOutcome::failed(e), per_dedup(b.ctx, b.batch), core::StopReason::Error};
  switch (e.kind) {
    case Kind::AgentExited:
      log::error(kPrompt, "agent " + std::to_string(b.agent.index) + " exited during prompt");
      b.agent.sessions.invalidate_all();
      end.outcome = TurnOutcome::exited();
      break;
    case Kind::IdleTimeout: {
      log::warn(kPrompt,
                "idle timeout (" + seconds_text(b.ctx.idle_timeout) + "s) — cancelling session " + b.session_id);
      auto cancel = co_await b.agent.client.cancel_with_cleanup(b.session_id);
      if (cancel && *cancel != StopReason::Cancelled) {
        // The agent's answer crossed the cancel: it finished the prompt, and
        // its events must not be asked again.
        log::info(kPrompt, "turn for " + prompt_label(b.source) + " ended " + std::string(to_string(*cancel)) +
                               " during the cancel after its idle timeout — its events count as answered");
        // Leaves the prepared end behind, and the batch inside it, so the answered events are not
        // handed back.
        co_return finished_prompt(b, *cancel, delivery);
      }
      if (cancel) {
        log_stop_reason(b.source, *cancel);
        // Replaces the default Error, as the agent confirmed the cancel. The session is kept here,
        // unlike after a cancel that failed.
        end.metric = core::StopReason::Cancelled;
        end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
      } else if (cancel.error().kind == Kind::AgentExited) {
        log::error(kPrompt, "agent " + std::to_string(b.agent.index) + " exited during cancel_with_cleanup");
        b.agent.sessions.invalidate_all();
        end.outcome = TurnOutcome::exited();
      } else {
        log::error(kPrompt, "cancel_with_cleanup error: " + cancel.error().message() + " — invalidating session");
        b.agent.sessions.invalidate(b.source);
        end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
      }
      break;
    }
    case Kind::HardTimeout: {
      const bool recent = recently_active(e.duration);
      log::error(kPrompt, "hard timeout (" + seconds_text(b.ctx.max_turn_duration) + "s cap, silence " +
                              silence_text(e.duration) + ", recently_active=" + (recent ? "true" : "false") +
                              ") — agent process is unrecoverable, invalidating all sessions");
      // No cancel is tried: the agent is given up, and with it the sessions of every channel.
      b.agent.sessions.invalidate_all();
      end.outcome = TurnOutcome::timed_out(recent ? TurnOutcome::Timeout::HardRecentlyActive
                                                  : TurnOutcome::Timeout::HardNotRecentlyActive);
      break;
    }
    // The session survives an error of this kind, while the default case below drops it. In both
    // the batch goes back under queue dedup.
    case Kind::Agent:
      log::error(kPrompt, "session_prompt error: " + e.message());
      break;
    default:
      log::error(kPrompt, "session_prompt error: " + e.message());
      b.agent.sessions.invalidate(b.source);
      break;
  }
  co_return end;
}

// The end of a turn whose set-up the owner's cancel cut short: nothing was
// prompted, the batch goes as for any cancel, and an answer the agent still
// owes (a session it was opening) is dropped when it comes.
TurnEnd cancelled_during_setup(Body& b) {
  log::info(kPrompt, "cancel reached " + prompt_label(b.source) + " while it was setting up — ending it now");
  b.agent.client.set_require_reply(std::nullopt);
  if (b.agent.client.is_broken()) {
    // A message to the agent was cut off part-way: the agent cannot be
    // spoken to again and is replaced.
    return TurnEnd{TurnOutcome::failed(AcpError::io("agent stdin is unusable: the cancel cut a message short")),
                   std::nullopt, std::nullopt};
  }
  // No batch is returned, which matches what requeue_cancelled_batch gives for a Cancel, and no
  // metric, since no prompt of the turn ran.
  return TurnEnd{TurnOutcome::cancelled_before_prompt(), std::nullopt, std::nullopt};
}

}  // namespace turn_steps

std::string prompt_label(const PromptSource& source) {
  if (!source.channel) return "heartbeat";
  return "channel " + source.channel->to_string();
}

void log_stop_reason(const PromptSource& source, StopReason reason) {
  const std::string label = prompt_label(source);
  switch (reason) {
    case StopReason::EndTurn:
      log::info(turn_steps::kPrompt, "turn complete for " + label + ": end_turn");
      break;
    case StopReason::Cancelled:
      log::warn(turn_steps::kPrompt, "turn cancelled for " + label);
      break;
    case StopReason::MaxTokens:
      log::warn(turn_steps::kPrompt, "turn hit max_tokens for " + label + " — session will be rotated");
      break;
    case StopReason::MaxTurnRequests:
      log::warn(turn_steps::kPrompt, "turn hit max_turn_requests for " + label + " — session will be rotated");
      break;
    case StopReason::Refusal:
      log::warn(turn_steps::kPrompt, "turn refused for " + label);
      break;
  }
}

core::StopReason metric_stop_reason(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return core::StopReason::EndTurn;
    case StopReason::Cancelled:
      return core::StopReason::Cancelled;
    case StopReason::MaxTokens:
      return core::StopReason::MaxTokens;
    // MaxTurnRequests and Refusal end up here and are reported as Unknown.
    default:
      return core::StopReason::Unknown;
  }
}

std::optional<FlushBatch> requeue_cancelled_batch(bool dedup_queue, const ControlSignal& signal,
                                                  std::optional<FlushBatch> batch) {
  if (!dedup_queue || !batch) return std::nullopt;
  switch (signal.kind) {
    case ControlSignal::Kind::Cancel:
      return std::nullopt;  // the owner gives the turn's events up
    case ControlSignal::Kind::Steer:
      // Both framings are set explicitly, so a batch that was steered once and is later
      // interrupted does not keep the old flag.
      batch->steer_framing = true;
      return batch;
    case ControlSignal::Kind::Rotate:  // a new session, not a dropped request
    case ControlSignal::Kind::Interrupt:
    case ControlSignal::Kind::SwitchModel:
      batch->steer_framing = false;
      return batch;
  }
  return std::nullopt;
}

ControlCancelFailure classify_control_cancel_failure(const PromptContext& context, const AcpError& error,
                                                     const ControlSignal& signal, std::optional<FlushBatch> batch) {
  // Starts as a plain failure with only the source's session to drop; kinds not named below keep
  // that.
  ControlCancelFailure f{requeue_cancelled_batch(context.dedup_queue, signal, std::move(batch)),
                         TurnOutcome::failed(error)};
  switch (error.kind) {
    case AcpError::Kind::AgentExited:
      f.outcome = TurnOutcome::exited();
      f.invalidate_all = true;
      break;
    case AcpError::Kind::IdleTimeout:
      f.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
      break;
    case AcpError::Kind::HardTimeout:
      // after_control_signal renames this kind to CancelTimeout before calling; with the same
      // grace, both cases give the same outcome.
      f.outcome = TurnOutcome::cancel_drain_timeout(turn_steps::kControlCancelGrace);
      break;
    case AcpError::Kind::CancelTimeout:
      f.outcome = TurnOutcome::cancel_drain_timeout(error.duration);
      break;
    default:
      break;
  }
  return f;
}

void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal) {
  // Call it after the delivery is recorded, as turn_body does. Other signals leave the session in
  // use, because the prompt they aimed at had already finished.
  if (signal.kind == ControlSignal::Kind::Rotate || signal.kind == ControlSignal::Kind::SwitchModel) {
    sessions.invalidate(source);
  }
}

}  // namespace vorn::acp
