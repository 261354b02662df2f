/*
 * Turns the usage of one prompt turn into an encrypted, signed event and submits it to the relay.
 * Data moves one way: turn and usage become a payload, the payload becomes the ciphertext content
 * of an event, and the event goes out under a time limit. The publishing coroutine runs these
 * steps in order and stops at the first that fails. A failure ends as a warning that names the
 * session and the turn, and the caller gets no result to check.
 */
#include "vorn-acp/src/pool/turn_metric.hpp"

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;

namespace {

constexpr std::string_view kTurnMetricLogTarget = "vorn_acp::metric";

}  // namespace

core::AgentTurnMetricPayload turn_metric_payload(std::string_view harness, const TurnMetricTurn& turn,
                                                 const TurnUsage& usage, std::string timestamp) {
  core::AgentTurnMetricPayload p;
  p.harness = std::string(harness);
  p.model = usage.model;
  if (turn.channel) p.channel_id = turn.channel->to_string();
  p.session_id = usage.session_id;
  p.turn_id = std::string(turn.turn_id);
  p.turn_seq = usage.turn_seq;
  p.timestamp = std::move(timestamp);
  // Left unset when the usage is not marked known, so a reader finds no per-turn figures at all;
  // delta_reliable carries the same flag.
  if (usage.known) p.turn = usage.turn;
  p.cumulative = usage.accumulated;
  p.delta_reliable = usage.known;
  p.stop_reason = turn.stop_reason;
  p.pricing_identity = usage.pricing_identity;
  return p;
}

vorn::Result<platform::nostr::Event, std::string> build_turn_metric_event(const platform::nostr::SecretKey& keys,
                                                                          const platform::nostr::PublicKey& owner,
                                                                          const core::AgentTurnMetricPayload& payload,
                                                                          std::int64_t created_at) {
  auto ciphertext = core::encrypt_agent_turn_metric(keys, owner, payload);
  if (!ciphertext) return std::unexpected("NIP-AM: encrypt failed: " + ciphertext.error().message());
  platform::nostr::UnsignedEvent event;
  event.kind = core::kAgentTurnMetricKind;
  event.tags = {{"p", owner.to_hex()}, {"agent", keys.public_key().to_hex()}};
  event.content = std::move(*ciphertext);
  auto signed_event = platform::nostr::sign(event, keys, created_at);
  if (!signed_event) return std::unexpected("NIP-AM: sign failed: " + signed_event.error().message());
  return std::move(*signed_event);
}

async::awaitable<void> publish_agent_turn_metric(const RelayHttp& relay,
                                                 std::optional<platform::nostr::PublicKey> owner, std::string harness,
                                                 TurnMetricTurn turn, std::optional<TurnUsage> usage) {
  if (!usage || !owner) co_return;
  // The turn holds views into the caller's strings, which may be gone once this coroutine waits
  // for the relay. The warnings after that wait use these copies.
  const std::string session_id(turn.session_id);
  const std::string turn_id(turn.turn_id);
  auto warn = [&](std::string_view message) {
    log::warn(kTurnMetricLogTarget, message, {{"session_id", session_id}, {"turn_id", turn_id}});
  };
  // One clock reading serves both times, so the payload's timestamp (milliseconds) and the event's
  // created_at (whole seconds) name the same instant.
  const auto now = relay.wall->now();
  auto payload =
      turn_metric_payload(harness, turn, *usage, platform::time::format_rfc3339(now, platform::time::kMillisZ));
  auto event = build_turn_metric_event(relay.keys, *owner, payload, now.seconds);
  if (!event) {
    warn(event.error());
    co_return;
  }
  // The answer has three layers, checked from the outside in: empty means the limit passed, an
  // inner error means the request failed, and a reply that did arrive can still say that the relay
  // refused the event.
  auto answer = co_await async::with_timeout(*relay.clock, relay.submit_event(*event), kTurnMetricLimit);
  if (!answer) {
    warn("NIP-AM: publish timed out");
  } else if (!*answer) {
    warn("NIP-AM: publish failed: " + answer->error().message());
  } else if (auto accepted = submission_accepted(**answer); !accepted) {
    warn("NIP-AM: publish failed: " + accepted.error());
  }
}

}  // namespace vorn::acp
