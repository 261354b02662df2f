#include "vorn-acp/src/pool/turn.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/time/duration.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/pool/liveness.hpp"
#include "vorn-acp/src/pool/turn_metric.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/riviru_fetch/core_section.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
using Clock = async::Clock;

namespace {

constexpr std::string_view kPrompt = "pool::prompt";
constexpr std::string_view kTurnSession = "pool::session";
constexpr std::string_view kPool = "vorn_acp::pool";
constexpr std::chrono::seconds kControlCancelGrace{5};
constexpr std::chrono::seconds kRecentActivity{60};

using Kind = AcpError::Kind;

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()); }

bool recently_active(std::chrono::nanoseconds silence) { return silence < kRecentActivity; }

std::string silence_text(std::chrono::nanoseconds silence) { return platform::time::format_duration(silence); }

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

std::optional<FlushBatch> per_dedup(const PromptContext& ctx, std::optional<FlushBatch>& batch) {
  if (!ctx.dedup_queue) return std::nullopt;
  return std::move(batch);
}

OrderedJson turn_started_payload(const std::optional<FlushBatch>& batch) {
  OrderedJson ids = OrderedJson::array();
  if (batch) {
    for (const auto& e : batch->events) ids.push_back(e.event.id);
  }
  OrderedJson payload = OrderedJson::object();
  payload["source"] = batch ? "channel" : "heartbeat";
  payload["triggeringEventIds"] = std::move(ids);
  return payload;
}

OrderedJson session_resolved_payload(const std::string& session_id, bool is_new) {
  OrderedJson payload = OrderedJson::object();
  payload["isNewSession"] = is_new;
  payload["sessionId"] = session_id;
  return payload;
}

OrderedJson delivery_payload(std::size_t bytes, bool standing, std::size_t delta) {
  OrderedJson payload = OrderedJson::object();
  payload["eventDeltaCount"] = delta;
  payload["promptBytes"] = bytes;
  payload["standingContextIncluded"] = standing;
  return payload;
}

// The texts move into the blocks: a prompt's text is not copied on its way
// to the agent.
std::vector<Json> text_blocks(std::vector<std::string> texts) {
  std::vector<Json> blocks;
  blocks.reserve(texts.size());
  for (auto& t : texts) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(t);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<std::string> batch_event_ids(const std::optional<FlushBatch>& batch) {
  std::vector<std::string> ids;
  if (!batch) return ids;
  for (const auto& e : batch->events) ids.push_back(e.event.id);
  return ids;
}

std::vector<std::string> profile_names(const std::optional<ProfileMap>& profiles) {
  std::vector<std::string> names;
  if (!profiles) return names;
  for (const auto& [key, profile] : *profiles) {
    if (profile.name) names.push_back(*profile.name);
  }
  return names;
}

// What a finished prompt delivered into its session: its own events and
// context, and the events steered into it.
void delivery_bookkeeping(OwnedAgent& agent, const PromptSource& source, std::set<std::string> delivery,
                          const CarriedEvents* carried) {
  const bool standing = !agent.has_system_prompt_support();
  if (source.channel) {
    if (carried != nullptr) {
      for (auto& id : carried->delivered()) delivery.insert(std::move(id));
    }
    record_channel_delivery_success(agent, *source.channel, standing, delivery);
  } else if (standing) {
    agent.sessions.heartbeat_standing_delivered = true;
  }
}

void rotate_if_due(OwnedAgent& agent, const PromptContext& ctx, const PromptSource& source, StopReason reason) {
  bool rotate = reason == StopReason::MaxTokens || reason == StopReason::MaxTurnRequests;
  if (!rotate && ctx.max_turns_per_session > 0) {
    std::uint32_t& count =
        source.channel ? agent.sessions.channels[*source.channel].turns : agent.sessions.heartbeat_turns;
    ++count;
    rotate = count >= ctx.max_turns_per_session;
  }
  if (!rotate) return;
  log::info(kTurnSession, "rotating session for " + source.debug_text() + " after " + std::string(to_string(reason)));
  agent.sessions.invalidate(source);
}

void start_working_reactions(const asio::any_io_executor& executor, const PromptContext& ctx,
                             std::vector<std::string> ids) {
  spawn_reaction_adds(executor, *ctx.relay, std::move(ids), std::string(kWorkingReaction),
                      ctx.pending_reactions ? *ctx.pending_reactions : PendingReactionAdds());
}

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
  std::optional<async::OneShotReceiver<ControlSignal>>& control;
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

async::awaitable<void> publish_metric(const PromptContext& ctx, OwnedAgent& agent, const PromptSource& source,
                                      std::string session_id, std::string turn_id, core::StopReason stop) {
  auto usage = agent.client.take_turn_usage();
  if (!ctx.relay) co_return;
  TurnMetricTurn turn{session_id, turn_id, source.channel, stop};
  co_await publish_agent_turn_metric(*ctx.relay, ctx.owner, ctx.harness, turn, std::move(usage));
}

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
  const std::string initial_id = b.turn_id + ":initial";
  if (r) {
    log::info(kTurnSession, "initial_message complete for channel " + channel_text + ": " + std::string(to_string(*r)));
    if (!b.agent.has_system_prompt_support()) b.agent.sessions.mark_channel_delivery_success(channel, true);
    co_await publish_metric(b.ctx, b.agent, b.source, session_id, initial_id, metric_stop_reason(*r));
    co_return std::nullopt;
  }
  const AcpError& e = r.error();
  TurnEnd end;
  end.batch = per_dedup(b.ctx, b.batch);
  if (e.kind == Kind::AgentExited) {
    b.agent.sessions.invalidate_all();
    end.outcome = TurnOutcome::exited();
  } else if (e.kind == Kind::IdleTimeout) {
    log::warn(kTurnSession, "initial_message idle timeout (" + seconds_text(b.ctx.idle_timeout) + "s) for channel " +
                                channel_text + " — cancelling");
    auto cancel = co_await b.agent.client.cancel_with_cleanup(session_id);
    if (cancel) {
      co_await publish_metric(b.ctx, b.agent, b.source, session_id, initial_id, metric_stop_reason(*cancel));
      b.agent.sessions.invalidate_channel(channel);
      end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
    } else if (cancel.error().kind == Kind::AgentExited) {
      b.agent.sessions.invalidate_all();
      end.outcome = TurnOutcome::exited();
    } else {
      log::error(kTurnSession,
                 "cancel_with_cleanup failed during initial_message timeout: " + cancel.error().message());
      b.agent.sessions.invalidate(b.source);
      end.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
    }
  } else if (e.kind == Kind::HardTimeout) {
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

// Where the prompt stood when a control signal won the wait: never
// written (the session, the context or the model were still being set up),
// written and in flight, or answered (its response had been read).
enum class PromptStage { Unsent, InFlight, Answered };

async::awaitable<TurnEnd> after_control_signal(Body& b, ControlSignal signal, PromptStage stage) {
  using SK = ControlSignal::Kind;
  const bool drops = signal.kind == SK::Rotate || signal.kind == SK::SwitchModel;
  if (stage == PromptStage::Answered) {
    log::debug(kPrompt, drops ? "rotate/switch signal arrived but turn already completed — invalidating session"
                              : "control signal arrived but turn already completed — treating as success");
    log_stop_reason(b.source, StopReason::EndTurn);
    b.prompt_finished();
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
  b.agent.client.clear_current_hard_deadline();
  auto cancel =
      co_await b.agent.client.cancel_with_cleanup_until(b.session_id, b.ctx.clock->now() + kControlCancelGrace);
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
  auto failure = classify_control_cancel_failure(b.ctx, cancel.error(), signal, std::move(b.batch));
  if (failure.invalidate_all) {
    b.agent.sessions.invalidate_all();
  } else {
    b.agent.sessions.invalidate(b.source);
  }
  co_return TurnEnd{std::move(failure.outcome), std::move(failure.batch), core::StopReason::Error};
}

// A prompt the agent finished: what it delivered is recorded, the session
// rotated when due.
TurnEnd finished_prompt(Body& b, StopReason r, const std::set<std::string>& delivery) {
  log_stop_reason(b.source, r);
  b.prompt_finished();
  delivery_bookkeeping(b.agent, b.source, delivery, b.carried);
  rotate_if_due(b.agent, b.ctx, b.source, r);
  return TurnEnd{TurnOutcome::success(r), std::nullopt, metric_stop_reason(r), true};
}

async::awaitable<TurnEnd> prompt_result(Body& b, vorn::Result<StopReason, AcpError> r,
                                        const std::set<std::string>& delivery) {
  if (r) co_return finished_prompt(b, *r, delivery);
  const AcpError& e = r.error();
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
        co_return finished_prompt(b, *cancel, delivery);
      }
      if (cancel) {
        log_stop_reason(b.source, *cancel);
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
      b.agent.sessions.invalidate_all();
      end.outcome = TurnOutcome::timed_out(recent ? TurnOutcome::Timeout::HardRecentlyActive
                                                  : TurnOutcome::Timeout::HardNotRecentlyActive);
      break;
    }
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

struct Signalled {
  ControlSignal signal;
  PromptStage stage;
};

// The prompt itself, noting that it began and whether its response was
// read.
async::awaitable<vorn::Result<StopReason, AcpError>> tracked_prompt(Body& b, std::vector<Json> blocks, bool& began,
                                                                    bool& answered) {
  began = true;
  auto r = co_await b.agent.client.session_prompt_blocks_with_idle_timeout(b.session_id, std::move(blocks),
                                                                           b.ctx.idle_timeout, b.ctx.max_turn_duration);
  answered = r.has_value();
  co_return r;
}

// Why the prompt is not to be written, if it is not: a signal taken during
// the set-up or waiting now.
std::optional<Signalled> stop_before_prompt(Body& b) {
  if (b.early) return Signalled{*std::exchange(b.early, std::nullopt), PromptStage::Unsent};
  if (b.control) {
    auto waiting = b.control->try_recv();
    if (waiting || waiting.error().kind == async::RecvError::Closed) {
      b.control.reset();
      return Signalled{waiting ? std::move(*waiting) : ControlSignal{ControlSignal::Kind::Cancel}, PromptStage::Unsent};
    }
  }
  return std::nullopt;
}

// The prompt and, for a channel turn, the control receiver; a finished
// prompt wins over a signal that arrived at the same time. Either way the
// steers the agent took into the prompt are noted once it has ended.
async::awaitable<std::variant<vorn::Result<StopReason, AcpError>, Signalled>> prompt_or_signal(
    Body& b, std::vector<Json> blocks) {
  if (!b.control) {
    co_return co_await b.agent.client.session_prompt_blocks_with_idle_timeout(
        b.session_id, std::move(blocks), b.ctx.idle_timeout, b.ctx.max_turn_duration);
  }
  bool began = false;
  bool answered = false;
  auto r = co_await async::select(tracked_prompt(b, std::move(blocks), began, answered), async::recv(*b.control));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // The losing prompt has ended by now: it had its answer, is still in
  // flight (the cancel takes it), or never got as far as the agent.
  const PromptStage stage = answered                                      ? PromptStage::Answered
                            : began && b.agent.client.current_prompt_id() ? PromptStage::InFlight
                                                                          : PromptStage::Unsent;
  ControlSignal signal{ControlSignal::Kind::Cancel};  // the sender went without a signal
  if (r.index() == 1) {
    if (auto sent = std::move(std::get<1>(r))) signal = std::move(*sent);
    b.control.reset();
  }
  co_return Signalled{std::move(signal), stage};
}

// A set-up step (session, context reads), unless the owner's cancel, or
// the control sender gone, ends it first (none then), whatever it waits for.
// Any other signal that comes meanwhile is kept for the prompt step, and the
// step goes on.
template <class T>
async::awaitable<std::optional<T>> unless_cancelled(Body& b, async::awaitable<T> step) {
  if (!b.control) co_return co_await std::move(step);
  bool taken = false;
  auto cancel = async::values(
      async::map(async::recv(*b.control),
                 [&b, &taken](vorn::Result<ControlSignal, async::RecvError> got) -> std::optional<std::monostate> {
                   taken = true;
                   ControlSignal signal = got ? std::move(*got) : ControlSignal{ControlSignal::Kind::Cancel};
                   if (signal.kind == ControlSignal::Kind::Cancel) return std::monostate{};
                   b.early = std::move(signal);
                   return std::nullopt;  // quiet from now on: the step alone is waited for
                 }));
  auto r = co_await async::select(std::move(step), std::move(cancel));
  if (taken) b.control.reset();
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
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
  return TurnEnd{TurnOutcome::cancelled_before_prompt(), std::nullopt, std::nullopt};
}

// What the session step leaves for the rest of the turn: an end when no
// session could be had; whether the session is new; the huddle instructions
// and channel details a new channel session was resolved with.
struct SessionStep {
  std::optional<TurnEnd> end;
  bool new_session = false;
  std::optional<std::string> huddle;
  std::optional<PromptChannelInfo> channel_info;
};

// The turn's session: the heartbeat's, the channel's, or a new one (with the
// channel's core memory for its first session); b.session_id names it.
async::awaitable<SessionStep> resolve_session(Body& b) {
  OwnedAgent& agent = b.agent;
  const PromptContext& ctx = b.ctx;
  const auto& channel = b.source.channel;
  SessionStep step;
  std::optional<std::string> fresh_canvas;

  // Core memory, for a channel's first session.
  const auto held = [&agent](const Uuid& c, std::optional<std::string> ChannelSession::* section) {
    const ChannelSession* record = agent.sessions.find_channel(c);
    return record != nullptr && (record->*section).has_value();
  };
  // A channel's new session reads the owner's core memory (for its first
  // session) and the channel's context. Neither read needs the other, so
  // both go out at once and the first prompt waits for one round trip.
  const bool opening = channel && !agent.sessions.has_channel_session(*channel);
  const bool core_wanted =
      opening && ctx.memory_enabled && ctx.owner && ctx.relay && !held(*channel, &ChannelSession::core_section);
  const bool context_wanted = opening && ctx.relay && ctx.channel_info;
  const auto read_core = [&] { return core_section_for_turn(*ctx.relay, ctx.keys, *ctx.owner, channel->to_string()); };
  const auto read_context = [&] {
    return resolve_new_session_channel_context(*ctx.channel_info, *ctx.relay, *channel, ctx.owner,
                                               held(*channel, &ChannelSession::canvas_section));
  };
  std::optional<std::string> core;
  std::optional<NewSessionChannelContext> found_context;
  if (core_wanted && context_wanted) {
    using namespace asio::experimental::awaitable_operators;
    std::tie(core, found_context) = co_await (read_core() && read_context());
  } else if (core_wanted) {
    core = co_await read_core();
  } else if (context_wanted) {
    found_context = co_await read_context();
  }
  if (core) agent.sessions.channels[*channel].core_section = std::move(*core);

  // The session.
  if (!channel) {
    if (agent.sessions.heartbeat_session) {
      b.session_id = *agent.sessions.heartbeat_session;
    } else {
      auto created = co_await create_session_and_apply_model(agent, ctx.session, NewSessionInputs{});
      if (!created) {
        if (created.error().kind == Kind::AgentExited) {
          agent.sessions.invalidate_all();
          co_return SessionStep{TurnEnd{TurnOutcome::exited(), std::nullopt, std::nullopt}};
        }
        co_return SessionStep{TurnEnd{TurnOutcome::failed(created.error()), std::nullopt, std::nullopt}};
      }
      b.session_id = *created;
      log::info(kTurnSession,
                "created heartbeat session " + b.session_id + " for agent " + std::to_string(agent.index));
      agent.sessions.heartbeat_session = b.session_id;
      agent.client.notify_session_spawned(b.session_id);
      step.new_session = true;
    }
  } else if (auto existing = agent.sessions.channel_session(*channel)) {
    b.session_id = *existing;
  } else {
    NewSessionInputs inputs;
    inputs.channel = *channel;
    if (const ChannelSession* record = agent.sessions.find_channel(*channel))
      inputs.core_section = record->core_section;
    if (found_context) {
      auto& found = *found_context;
      step.channel_info = found.channel_info;
      inputs.channel_name = found.channel_name;
      inputs.channel_type = found.channel_type;
      step.huddle = found.huddle_instructions;
      fresh_canvas = found.canvas_section;
    }
    inputs.huddle_instructions = step.huddle;
    if (fresh_canvas) {
      inputs.canvas_section = fresh_canvas;
    } else if (const ChannelSession* record = agent.sessions.find_channel(*channel)) {
      inputs.canvas_section = record->canvas_section;
    }
    auto created = co_await create_session_and_apply_model(agent, ctx.session, std::move(inputs));
    if (!created) {
      if (created.error().kind == Kind::AgentExited) {
        agent.sessions.invalidate_all();
        co_return SessionStep{TurnEnd{TurnOutcome::exited(), per_dedup(ctx, b.batch), std::nullopt}};
      }
      co_return SessionStep{TurnEnd{TurnOutcome::failed(created.error()), per_dedup(ctx, b.batch), std::nullopt}};
    }
    b.session_id = *created;
    log::info(kTurnSession, "created session " + b.session_id + " for channel " + channel->to_string());
    ChannelSession& record = agent.sessions.channels[*channel];
    record.session_id = b.session_id;
    record.model = agent.desired_model();
    record.delivered = ChannelDelivery{};
    agent.client.notify_session_spawned(b.session_id);
    if (fresh_canvas) record.canvas_section = *fresh_canvas;
    step.new_session = true;
  }
  co_return step;
}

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

// The events of the turn so far: its batch and the follow-ups offered.
FlushBatch batch_so_far(const Body& b) {
  FlushBatch events = *b.batch;
  if (b.carried != nullptr) {
    for (auto& e : b.carried->follow_ups()) events.events.push_back(std::move(e));
  }
  return events;
}

std::set<std::string> event_ids(const FlushBatch& batch) {
  std::set<std::string> ids;
  for (const auto& e : batch.events) ids.insert(e.event.id);
  return ids;
}

// The context messages already in the session.
std::set<std::string> already_delivered(const Body& b, const std::optional<ConversationContext>& conversation) {
  const ChannelSession* record = b.agent.sessions.find_channel(*b.source.channel);
  std::set<std::string> ids;
  if (record == nullptr || !record->delivered) return ids;
  for (const auto& id : conversation_context_event_ids(conversation)) {
    if (record->delivered->event_ids.contains(id)) ids.insert(id);
  }
  return ids;
}

async::awaitable<Gathered> gather_context(Body& b, std::optional<PromptChannelInfo> channel_info) {
  const PromptContext& ctx = b.ctx;
  const FlushBatch events = batch_so_far(b);
  Gathered g;
  g.channel_info = std::move(channel_info);
  if (ctx.channel_info) g.channel_info = co_await ctx.channel_info->resolve(*b.source.channel);
  if (ctx.relay && ctx.context_message_limit > 0 && !events.events.empty()) {
    g.conversation = co_await fetch_conversation_context(*ctx.relay, events, g.channel_info, ctx.context_message_limit);
  }
  if (ctx.relay) {
    std::optional<ConversationContext> delta;
    if (g.conversation) {
      delta = conversation_context_delta(*g.conversation, already_delivered(b, g.conversation), event_ids(events));
    }
    g.profiles = co_await fetch_prompt_profiles(*ctx.relay, events, std::move(delta));
  }
  co_return g;
}

// The follow-ups that reached the turn before its prompt join its batch:
// taken, with no more after them, in the one step that writes the prompt.
void take_follow_ups(Body& b) {
  if (b.carried == nullptr) return;
  auto joined = b.carried->take_for_prompt();
  if (joined.empty()) return;
  log::info(kPrompt, "follow-ups that reached the turn before its prompt go out with it",
            {{"channel", b.source.channel->to_string()}, {"events", joined.size()}});
  auto& events = b.batch->events;
  for (auto& e : joined) {
    b.reactions.add_event_id(e.event.id);
    events.push_back(std::move(e));
  }
  std::stable_sort(events.begin(), events.end(), published_before<BatchEvent>);
}

// The content of a channel turn's prompt: its batch with the channel's
// details, the conversation context the session lacks and the profiles.
PromptContent batch_content(Body& b, const Gathered& g, const StandingContext& standing, bool standing_in_session) {
  const PromptContext& ctx = b.ctx;
  const bool support = b.agent.has_system_prompt_support();
  const FlushBatch& batch = *b.batch;
  PromptContent content;
  content.require_reply = !g.channel_info || g.channel_info->is_dm();
  const std::set<std::string> delivered_ids = already_delivered(b, g.conversation);
  const std::set<std::string> batch_ids = event_ids(batch);
  std::optional<ConversationContext> delta;
  if (g.conversation) delta = conversation_context_delta(*g.conversation, delivered_ids, batch_ids);
  content.delivery = batch_ids;
  for (const auto& id : conversation_context_event_ids(delta)) content.delivery.insert(id);
  const auto slash = slash_command_for_batch(batch, profile_names(g.profiles));
  if (slash) {
    log::info(kPrompt, "slash-command pass-through", {{"channel", b.source.channel->to_string()}, {"command", *slash}});
  }
  PromptInputs inputs;
  inputs.standing = standing;
  inputs.channel_info = g.channel_info;
  inputs.context = delta;
  inputs.profiles = g.profiles;
  inputs.context_previously_delivered = !delivered_ids.empty();
  inputs.standing_via_system_prompt = support;
  inputs.standing_in_session = standing_in_session;
  if (slash) {
    content.texts.push_back(*slash);
  } else {
    content.texts = format_prompt(batch, inputs);
  }
  content.standing_included = !support && !standing_in_session && !standing.sections().empty();
  if (!batch.events.empty() && ctx.relay) start_working_reactions(b.executor, ctx, batch_event_ids(b.batch));
  return content;
}

async::awaitable<TurnEnd> turn_body(Body& b, LivenessGuard& liveness) {
  OwnedAgent& agent = b.agent;
  const PromptContext& ctx = b.ctx;
  const auto& channel = b.source.channel;
  // Until the prompt goes out, the owner's cancel ends the turn at once,
  // even while the agent takes its time to open the session.
  auto resolved = co_await unless_cancelled(b, resolve_session(b));
  if (!resolved) co_return cancelled_during_setup(b);
  SessionStep& session = *resolved;
  if (session.end) co_return std::move(*session.end);
  const bool new_session = session.new_session;
  const std::optional<std::string> huddle = std::move(session.huddle);
  std::optional<PromptChannelInfo> channel_info = std::move(session.channel_info);

  const std::optional<std::string> channel_text = channel ? std::optional(channel->to_string()) : std::nullopt;
  agent.client.set_observer_context(context_for_turn(channel_text, b.session_id, b.turn_id, b.started_at));
  liveness.set_session_id(b.session_id);
  agent.client.observe("session_resolved", session_resolved_payload(b.session_id, new_session));

  // The standing context.
  StandingContext standing;
  standing.base = ctx.session.base_prompt;
  standing.system = ctx.session.system_prompt;
  standing.team_instructions = ctx.session.team_instructions;
  bool standing_in_session = agent.sessions.heartbeat_standing_delivered;
  if (channel) {
    const ChannelSession* record = agent.sessions.find_channel(*channel);
    if (record != nullptr) standing.core_memory = record->core_section;
    standing.huddle_instructions = huddle;
    if (record != nullptr) standing.channel_canvas = record->canvas_section;
    standing_in_session = record != nullptr && record->delivered && record->delivered->standing;
  }

  // The initial message of a new channel session.
  if (channel && new_session && ctx.initial_message) {
    if (auto end = co_await initial_message(b)) co_return std::move(*end);
    standing_in_session = true;  // the initial message carried it
  }

  // A turn that is not to prompt builds no prompt.
  if (auto stop = stop_before_prompt(b)) co_return co_await after_control_signal(b, stop->signal, stop->stage);

  // What the prompt's content is built from.
  const bool support = agent.has_system_prompt_support();
  const unsigned mode = support ? 2 : 1;
  PromptContent content;
  std::optional<Gathered> gathered;
  if (b.prompt_text) {
    content.texts.push_back(standing_in_session ? *b.prompt_text
                                                : prepend_standing_for_legacy(mode, standing, *b.prompt_text));
    content.standing_included = !support && !standing_in_session && ctx.session.base_prompt.has_value();
  } else if (!b.batch) {
    log::error(kPool, "run_prompt_task: no batch and no prompt_text — returning agent");
    co_return TurnEnd{TurnOutcome::failed(AcpError::protocol("no batch and no prompt_text")), std::nullopt,
                      std::nullopt};
  } else {
    gathered = co_await unless_cancelled(b, gather_context(b, std::move(channel_info)));
    if (!gathered) co_return cancelled_during_setup(b);
  }

  // From here until the prompt is written nothing waits, so the follow-ups
  // the turn takes are the last ones its prompt gets.
  if (auto stop = stop_before_prompt(b)) co_return co_await after_control_signal(b, stop->signal, stop->stage);
  if (gathered) {
    take_follow_ups(b);
    content = batch_content(b, *gathered, standing, standing_in_session);
  }

  // What the prompt delivers.
  std::size_t bytes = 0;
  for (const auto& t : content.texts) bytes += t.size();
  log::info(kPrompt, "prompt context delivery",
            {{"prompt_bytes", bytes},
             {"standing_context_included", content.standing_included},
             {"delivered_event_delta", content.delivery.size()}});
  agent.client.observe("prompt_context_delivery",
                       delivery_payload(bytes, content.standing_included, content.delivery.size()));
  log::info(kPrompt, "turn starting for " + prompt_label(b.source));

  // The prompt.
  if (content.require_reply) agent.client.set_require_reply(true);
  auto r = co_await prompt_or_signal(b, text_blocks(std::move(content.texts)));
  if (auto* signalled = std::get_if<Signalled>(&r)) {
    // A model switch is recorded by the pool for the channel (not on this
    // agent), so the channel's next session applies it on whichever agent.
    const ControlSignal taken = signalled->signal;
    auto end = co_await after_control_signal(b, taken, signalled->stage);
    if (end.finished) {
      if (channel) delivery_bookkeeping(agent, b.source, content.delivery, b.carried);
      apply_completed_before_control_signal(agent.sessions, b.source, taken);
    }
    co_return end;
  }
  co_return co_await prompt_result(b, std::move(std::get<0>(r)), content.delivery);
}

}  // namespace

std::string prompt_label(const PromptSource& source) {
  if (!source.channel) return "heartbeat";
  return "channel " + source.channel->to_string();
}

void log_stop_reason(const PromptSource& source, StopReason reason) {
  const std::string label = prompt_label(source);
  switch (reason) {
    case StopReason::EndTurn:
      log::info(kPrompt, "turn complete for " + label + ": end_turn");
      break;
    case StopReason::Cancelled:
      log::warn(kPrompt, "turn cancelled for " + label);
      break;
    case StopReason::MaxTokens:
      log::warn(kPrompt, "turn hit max_tokens for " + label + " — session will be rotated");
      break;
    case StopReason::MaxTurnRequests:
      log::warn(kPrompt, "turn hit max_turn_requests for " + label + " — session will be rotated");
      break;
    case StopReason::Refusal:
      log::warn(kPrompt, "turn refused for " + label);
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
  ControlCancelFailure f{requeue_cancelled_batch(context.dedup_queue, signal, std::move(batch)),
                         TurnOutcome::failed(error)};
  switch (error.kind) {
    case Kind::AgentExited:
      f.outcome = TurnOutcome::exited();
      f.invalidate_all = true;
      break;
    case Kind::IdleTimeout:
      f.outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
      break;
    case Kind::HardTimeout:
      f.outcome = TurnOutcome::cancel_drain_timeout(kControlCancelGrace);
      break;
    case Kind::CancelTimeout:
      f.outcome = TurnOutcome::cancel_drain_timeout(error.duration);
      break;
    default:
      break;
  }
  return f;
}

void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal) {
  if (signal.kind == ControlSignal::Kind::Rotate || signal.kind == ControlSignal::Kind::SwitchModel) {
    sessions.invalidate(source);
  }
}

void send_prompt_result(async::UnboundedSender<PromptResult>& results, std::string turn_id, OwnedAgent agent,
                        PromptSource source, TurnOutcome outcome, std::optional<FlushBatch> batch) {
  agent.client.clear_steer_rx();
  (void)results.send(
      PromptResult{std::move(agent), std::move(turn_id), std::move(batch), std::move(outcome), std::move(source)});
}

std::string builtin_heartbeat_prompt(std::string_view now_rfc3339) {
  std::string p = "[System: Heartbeat]\nTime: ";
  p += now_rfc3339;
  p += "\n\n"
       "You have been awakened for a routine heartbeat. You have NO incoming messages or\n"
       "active channel context for this turn.\n"
       "\n"
       "Your tasks:\n"
       "1. Run `vorn feed get --types needs_action` to check for pending workflow approvals or\n"
       "high-priority requests addressed to you.\n"
       "2. Run `vorn feed get --types mentions` to check for unanswered @mentions.\n"
       "3. If you find actionable items, address them using the appropriate CLI commands\n"
       "(e.g., `vorn workflows approve --token <UUID>`, `vorn messages send`,\n"
       "`vorn messages send --reply-to <event-id>`).\n"
       "4. If there are no pending actions or mentions, end your turn immediately.\n"
       "\n"
       "Do not run `vorn channels list` or `vorn messages search` unless you have a specific reason.\n"
       "Do not invent work — only act on items surfaced by the feed commands.";
  return p;
}

async::awaitable<void> run_prompt_task(TurnTask task) {
  const auto executor = co_await asio::this_coro::executor;
  const PromptContext& ctx = *task.context;
  OwnedAgent& agent = task.agent;
  const PromptSource source =
      task.batch ? PromptSource::for_channel(task.batch->channel_id) : PromptSource::heartbeat();
  const std::string started_at = platform::time::format_rfc3339(ctx.wall->now(), platform::time::kAutoPlusZero);
  const std::optional<std::string> channel_text =
      source.channel ? std::optional(source.channel->to_string()) : std::nullopt;
  const ObserverContext start_context = context_for_turn(channel_text, std::nullopt, task.turn_id, started_at);
  agent.client.set_observer_context(start_context);
  agent.client.observe("turn_started", turn_started_payload(task.batch));

  // Destroyed in the reverse order: reactions, liveness, completion.
  TurnCompletionGuard completion(agent.client.observer(), agent.index, task.turn_id, channel_text);
  LivenessGuard liveness(executor, agent.client.observer(), agent.index, ctx.turn_liveness, start_context, *ctx.clock);
  const auto ids = batch_event_ids(task.batch);
  ReactionGuard reactions =
      ids.empty() ? ReactionGuard() : ReactionGuard(executor, ctx.relay, ids, ctx.pending_reactions);

  Body body{agent,
            ctx,
            source,
            task.turn_id,
            started_at,
            task.batch,
            task.prompt_text,
            task.control,
            task.carried.get(),
            reactions,
            executor};
  TurnEnd end = co_await turn_body(body, liveness);
  if (task.carried) {
    // The prompt is over for good: nothing the agent answers from now on
    // reaches the record. The "👀" of what it delivered come off with the
    // batch's.
    task.carried->prompt_ended(end.finished);
    for (auto& id : task.carried->delivered()) reactions.add_event_id(id);
  }

  if (end.metric) {
    co_await publish_metric(ctx, agent, source, body.session_id, task.turn_id, *end.metric);
  }
  send_prompt_result(task.results, task.turn_id, std::move(task.agent), source, std::move(end.outcome),
                     std::move(end.batch));
}

}  // namespace vorn::acp
