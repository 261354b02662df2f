#include "vorn-acp/src/pool/turn.hpp"

#include <utility>

#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/pool/liveness.hpp"
#include "vorn-acp/src/pool/turn_steps.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;

namespace turn_steps {

namespace {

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

// The turn of `task` from its start to the hand-over of its agent.
async::awaitable<void> run_turn(TurnTask task) {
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

}  // namespace
}  // namespace turn_steps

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

async::awaitable<void> run_prompt_task(TurnTask task) { co_return co_await turn_steps::run_turn(std::move(task)); }

}  // namespace vorn::acp
