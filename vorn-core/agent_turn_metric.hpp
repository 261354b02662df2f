#pragma once
// The per-turn usage metric (kind 44200) that the harness publishes for the
// owner after every prompt turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/observer.hpp"

namespace vorn::core {

inline constexpr std::uint16_t kAgentTurnMetricKind = 44200;

// Why the turn ended, as the metric reports it.
enum class StopReason { EndTurn, MaxTokens, Cancelled, Error, Unknown };
// "end_turn", "max_tokens", "cancelled", "error", "unknown".
std::string_view to_string(StopReason reason);

struct TokenCounts {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost_usd;                   // null on the wire when absent or not finite
  std::optional<std::uint64_t> cache_read_tokens;   // key left out when absent
  std::optional<std::uint64_t> cache_write_tokens;  // key left out when absent

  // "inputTokens", "outputTokens", "totalTokens", "costUsd",
  // ["cacheReadTokens"], ["cacheWriteTokens"].
  platform::json::OrderedJson to_json() const;
  bool operator==(const TokenCounts&) const = default;
};

// Who prices the usage: equal when all three fields agree.
struct PricingIdentity {
  std::string authority;
  std::string model;
  std::optional<std::string> cache_class;

  // "authority", "model", ["cacheClass"].
  platform::json::OrderedJson to_json() const;
  // "authority" and "model" required (a missing one is named), "cacheClass"
  // missing or null is absent, other keys are ignored.
  [[nodiscard]] static vorn::Result<PricingIdentity, platform::json::JsonError> from_json(
      const platform::json::Json& value);
  [[nodiscard]] static vorn::Result<PricingIdentity, platform::json::JsonError> from_json(
      const platform::json::OrderedJson& value);

  bool operator==(const PricingIdentity&) const = default;
};

struct AgentTurnMetricPayload {
  std::string harness;
  std::optional<std::string> model;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> turn_seq;
  std::string timestamp;  // RFC 3339, UTC, milliseconds, "Z"
  std::optional<TokenCounts> turn;
  std::optional<TokenCounts> cumulative;
  bool delta_reliable = false;
  StopReason stop_reason = StopReason::Unknown;
  std::optional<PricingIdentity> pricing_identity;  // key left out when absent

  // A present turn or cumulative "costUsd" must be finite and not below
  // zero; the turn is looked at first.
  [[nodiscard]] vorn::Result<void, ObserverPayloadError> validate() const;

  // Keys in wire order: "harness", "model", "channelId", "sessionId",
  // "turnId", "turnSeq", "timestamp", "turn", "cumulative",
  // "deltaReliable", "stopReason", ["pricingIdentity"].
  platform::json::OrderedJson to_json() const;

  bool operator==(const AgentTurnMetricPayload&) const = default;
};

// validate, then encrypt_observer_payload of the JSON form.
[[nodiscard]] vorn::Result<std::string, ObserverPayloadError> encrypt_agent_turn_metric(
    const platform::nostr::SecretKey& sender, const platform::nostr::PublicKey& recipient,
    const AgentTurnMetricPayload& payload);

}  // namespace vorn::core
