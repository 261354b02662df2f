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
  const bool accepted = queue.push(QueuedEvent{event, label, now, channel});
  return QueuedNormalListenerEvent{std::move(author), std::move(id), std::move(event),
                                   std::move(label),  channel,       accepted};
}

void QueuedNormalListenerEvent::mark_seen(const asio::any_io_executor& executor, const std::optional<RelayHttp>& relay,
                                          const std::optional<PendingReactionAdds>& pending) const {
  if (!accepted || !relay) return;
  spawn_reaction_adds(executor, *relay, {event_id}, std::string(kSeenReaction),
                      pending ? *pending : PendingReactionAdds());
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
  auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
  auto sent = pool.send_steer(channel, SteerRequest{{steer_text(channel, event, label)}, std::move(ack_tx), event_id});
  if (!sent) {
    log::info(kIngressLogTarget, "non-cancelling steer not accepted — falling back to cancel+merge",
              {{"channel", channel.to_string()}, {"error", steer_error_text(sent.error())}});
    (void)signal_in_flight_task(pool, channel, ControlSignal{ControlSignal::Kind::Steer});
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
  bool release = true, drop = false, fallback = false;
  if (outcome) {
    switch (outcome->kind) {
      case SteerAck::Kind::Success:
        release = false;
        drop = true;
        break;
      case SteerAck::Kind::PromptCompletedNeutral:
        break;
      case SteerAck::Kind::Err:
        fallback = outcome->error.kind != SteerError::Kind::AgentError || outcome->error.code == -32601;
        break;
    }
  }
  const std::string channel = ack.channel.to_string();
  log::info(kIngressLogTarget, "non-cancelling steer ack received",
            {{"channel", channel},
             {"event_id", ack.event_id},
             {"ack", ack_text(outcome)},
             {"release_withheld", release},
             {"drop_withheld", drop},
             {"signal_fallback", fallback}});
  if (outcome && outcome->kind == SteerAck::Kind::Success) {
    state.queue->extend_in_flight_deadline(ack.channel, state.config->max_turn_duration);
    if (state.pool == nullptr || !state.pool->record_successful_steer(ack.channel, ack.event_id, outcome->session_id)) {
      log::warn(kIngressLogTarget, "successful steer lost its in-flight delivery ledger",
                {{"channel", channel}, {"event_id", ack.event_id}});
    }
  }
  if (drop) state.queue->remove_event(ack.channel, ack.event_id);
  if (release) state.queue->release_native_steer(ack.channel, ack.event_id);
  if (fallback && state.pool != nullptr) {
    (void)signal_in_flight_task(*state.pool, ack.channel, ControlSignal{ControlSignal::Kind::Steer});
  }
}

}  // namespace vorn::acp
