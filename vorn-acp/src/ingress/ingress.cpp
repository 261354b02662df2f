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

// The one way a follow-up gets into a running turn: a place in the prompt
// it has not written yet, else a native steer into the running prompt,
// once every event the turn carries is in that prompt. False: the event is
// not the turn's and waits for the channel's next one (`event` untouched).
bool carry_into_turn(const TaskMeta& meta, QueuedEvent& event, AgentPool& pool, const SteerAckSender& acks,
                     async::TaskSet<void>& tasks) {
  const Uuid channel = event.channel_id;
  const std::string channel_text = channel.to_string();
  const std::string event_id = event.event.id;
  const std::shared_ptr<CarriedEvents>& carried = meta.carried;
  switch (carried->offer(event)) {
    case CarriedEvents::Offer::Joined:
      log::info(kIngressLogTarget, "follow-up reached the turn before its prompt — it goes out with that prompt",
                {{"channel", channel_text}, {"event_id", event_id}});
      return true;
    case CarriedEvents::Offer::NoRoom:
      return false;  // the prompt is full
    case CarriedEvents::Offer::PromptWritten:
      break;
  }
  if (!carried->may_steer()) {
    log::info(kIngressLogTarget,
              "an older event of the turn is not in its prompt — the event waits for the channel's next turn",
              {{"channel", channel_text}, {"event_id", event_id}});
    return false;
  }
  if (meta.native_steer && !meta.native_steer->available()) {
    log::info(kIngressLogTarget,
              "agent takes no native steer — the event waits for the channel's next turn, the running prompt goes on",
              {{"channel", channel_text}, {"event_id", event_id}});
    return false;
  }
  auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
  std::string text = steer_text(channel, event.event, event.prompt_tag);
  carried->steer_sent(std::move(event));
  auto noted = [carried, event_id](bool injected) { carried->steer_answered(event_id, injected); };
  auto sent = pool.send_steer(channel, SteerRequest{{std::move(text)}, std::move(ack_tx), std::move(noted)});
  if (!sent) {
    // The turn carries it still: it goes back when the turn ends, and
    // nothing newer is steered past it meanwhile.
    carried->steer_answered(event_id, false);
    log::info(kIngressLogTarget, "non-cancelling steer not accepted — the event goes back when the turn ends",
              {{"channel", channel_text}, {"event_id", event_id}, {"error", steer_error_text(sent.error())}});
    return true;
  }
  (void)tasks.spawn_background(forward_ack(std::move(ack_rx), channel, event_id, acks));
  return true;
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
  const TaskMeta* meta = pool.in_flight_for(channel);
  if (meta == nullptr || !meta->carried) return;  // the turn has just ended: the event waits for the next
  // An older event of the channel still waits (it did not fit the turn, or
  // went back from it): this one waits behind it, for the channel's next
  // turn, so none overtakes another.
  if (queue.queued_len(channel) != 1) return;
  auto taken = queue.take_event(channel, event_id);
  if (!taken) return;
  if (!carry_into_turn(*meta, *taken, pool, acks, tasks)) queue.put_back(channel, {std::move(*taken)});
}

void handle_steer_ack(HarnessState& state, SteerAckEvent ack) {
  const auto& outcome = ack.outcome;
  // A steer is only sent into a prompt already written, so a steer the
  // agent did not take never cancels that prompt: the agent may have
  // answered it, and its events would reach the agent twice. Where the
  // steered event stands is in the turn's record, which the client updates
  // as the agent answers; whether it was delivered is known only once the
  // prompt has ended, so an acknowledgement that comes late, after the next
  // turn of the channel was dispatched, changes nothing.
  const bool landed = outcome && outcome->kind == SteerAck::Kind::Success;
  log::info(kIngressLogTarget, "non-cancelling steer ack received",
            {{"channel", ack.channel.to_string()}, {"event_id", ack.event_id}, {"ack", ack_text(outcome)}});
  if (landed) state.queue->extend_in_flight_deadline(ack.channel, state.config->max_turn_duration);
}

}  // namespace vorn::acp
