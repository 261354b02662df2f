#include "vorn-acp/src/ingress/ingress.hpp"

#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
namespace nostr = platform::nostr;

namespace {

constexpr std::string_view kIngressLogTarget = "vorn_acp::ingress";
constexpr std::string_view kSteerNote =
    "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.";

async::awaitable<void> forward_ack(async::OneShotReceiver<SteerAck> rx, Uuid channel, std::string event_id,
                                   SteerAckSender acks) {
  auto answer = co_await rx.recv();
  std::optional<SteerAck> outcome;
  if (answer) outcome = std::move(*answer);
  (void)acks.send(SteerAckEvent{std::move(event_id), channel, std::move(outcome)});
}

std::string steer_error_text(const SteerError& e) {
  switch (e.kind) {
    case SteerError::Kind::AgentError:
      return "AgentError { code: " + std::to_string(e.code) + ", message: \"" + e.message + "\" }";
    case SteerError::Kind::Transport:
      return "Transport(\"" + e.message + "\")";
    case SteerError::Kind::ExpectedRunIdMissing:
      return "ExpectedRunIdMissing";
    case SteerError::Kind::OutcomeRejected:
      return "OutcomeRejected { outcome: \"" + e.message + "\" }";
    case SteerError::Kind::PromptCompleted:
      return "PromptCompleted";
  }
  return "Transport";
}

std::string ack_text(const std::optional<SteerAck>& ack) {
  if (!ack) return "NoAnswer";
  switch (ack->kind) {
    case SteerAck::Kind::Success:
      return "Success { session_id: \"" + ack->session_id + "\" }";
    case SteerAck::Kind::PromptCompletedNeutral:
      return "PromptCompletedNeutral";
    case SteerAck::Kind::Err:
      break;
  }
  return "Err(" + steer_error_text(ack->error) + ")";
}

}  // namespace

std::string steer_text(const Uuid& channel, const nostr::Event& event, std::string_view label) {
  std::string text = semantic_section(section::kSteerNew, "");
  text += "\n\n";
  text += semantic_section_with_attributes(section::kEvent, {{"type", std::string(label)}},
                                           format_event_block(channel, std::nullopt, event, std::nullopt));
  text += "\n\n";
  text += kSteerNote;
  return text;
}

QueuedNormalListenerEvent NormalListenerIngress::push(EventQueue& queue, QueueClock::time_point now) && {
  std::string id = platform::text::ascii::to_lower(event.id);
  auto displaced = queue.displaced_by_push(channel);
  const bool accepted = queue.push(QueuedEvent{event, label, now, channel});
  QueuedNormalListenerEvent queued{
      std::move(author), std::move(id), std::move(event), std::move(label), channel, accepted, now};
  if (accepted && displaced) queued.displaced = platform::text::ascii::to_lower(*displaced);
  return queued;
}

void QueuedNormalListenerEvent::mark_seen(const asio::any_io_executor& executor,
                                          const std::shared_ptr<const PromptContext>& context) const {
  if (!accepted || !context || !context->relay) return;
  // The context's own client, shared: a burst queues only the ids.
  std::shared_ptr<const RelayHttp> relay(context, &*context->relay);
  const PendingReactionAdds pending = context->pending_reactions.value_or(PendingReactionAdds());
  // The event the cap dropped for this one gets no turn: its "👀" still
  // waiting goes with it, so a burst's waiting additions are bounded by the
  // queues' room, not by its size.
  if (displaced) (void)pending.withdraw({*displaced});
  pending.add(executor, std::move(relay), {event_id}, kSeenReaction);
}

void QueuedNormalListenerEvent::steer_or_interrupt(async::TaskSet<void>& tasks, config::MultipleEventHandling mode,
                                                   const std::optional<std::string>& owner_hex, AgentPool& pool,
                                                   EventQueue& queue, const SteerAckSender& acks) && {
  using Mode = config::MultipleEventHandling;
  if (!accepted || !queue.is_in_flight(channel)) return;
  switch (mode) {
    case Mode::Queue:
      return;
    case Mode::Interrupt:
      (void)signal_in_flight_task(pool, channel, ControlSignal{ControlSignal::Kind::Interrupt});
      return;
    case Mode::OwnerInterrupt:
      if (owner_hex && author == *owner_hex) {
        (void)signal_in_flight_task(pool, channel, ControlSignal{ControlSignal::Kind::Interrupt});
      }
      return;
    case Mode::Steer:
      break;
  }
  const std::string channel_text = channel.to_string();
  const TaskMeta* meta = pool.in_flight_for(channel);
  if (meta == nullptr) return;  // the turn has just ended: the event waits for the next
  // An older event of the channel still waits (it did not fit the turn, or
  // its steer was not taken): this one waits behind it, for the channel's
  // next turn, so none overtakes another.
  if (queue.queued_len(channel) != 1) return;
  if (meta->follow_ups) {
    // Before the turn's prompt is written, a follow-up is only queued, for
    // that prompt: the turn takes every follow-up when it writes it.
    switch (meta->follow_ups->offer(QueuedEvent{event, label, received_at, channel})) {
      case FollowUps::Offer::Joined:
        queue.remove_event(channel, event_id);
        log::info(kIngressLogTarget, "follow-up reached the turn before its prompt — it goes out with that prompt",
                  {{"channel", channel_text}, {"event_id", event_id}});
        return;
      case FollowUps::Offer::NoRoom:
        return;  // the prompt is full: the event waits for the channel's next turn
      case FollowUps::Offer::PromptWritten:
        break;
    }
  }
  if (meta->native_steer && !meta->native_steer->available()) {
    log::info(kIngressLogTarget,
              "agent takes no native steer — the event waits for the channel's next turn, the running prompt goes on",
              {{"channel", channel_text}, {"event_id", event_id}});
    return;
  }
  auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
  auto sent = pool.send_steer(channel, SteerRequest{{steer_text(channel, event, label)}, std::move(ack_tx), event_id});
  if (!sent) {
    log::info(kIngressLogTarget, "non-cancelling steer not accepted — the event waits for the channel's next turn",
              {{"channel", channel_text}, {"error", steer_error_text(sent.error())}});
    return;
  }
  if (!queue.mark_native_steer_pending(channel, event_id)) {
    log::warn(kIngressLogTarget,
              "native steer accepted by read loop but event was not in queue to withhold — possible duplicate "
              "delivery if steer succeeds",
              {{"channel", channel.to_string()}, {"event_id", event_id}});
  }
  (void)tasks.spawn_background(forward_ack(std::move(ack_rx), channel, event_id, acks));
}

void handle_steer_ack(HarnessState& state, SteerAckEvent ack) {
  const auto& outcome = ack.outcome;
  // A steer is only sent into a prompt already written, so a steer the
  // agent did not take never cancels that prompt: the agent may have
  // answered it, and its events would reach the agent twice.
  // Whether the withheld event was delivered is not known here: only once
  // the prompt it went into has ended. The turn's result settles it, so an
  // acknowledgement that comes late, after the next turn of the channel was
  // dispatched, changes nothing.
  const bool landed = outcome && outcome->kind == SteerAck::Kind::Success;
  log::info(kIngressLogTarget, "non-cancelling steer ack received",
            {{"channel", ack.channel.to_string()}, {"event_id", ack.event_id}, {"ack", ack_text(outcome)}});
  if (landed) state.queue->extend_in_flight_deadline(ack.channel, state.config->max_turn_duration);
}

}  // namespace vorn::acp
