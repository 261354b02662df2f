/*
 * Turns a turn's usage metric into JSON and encrypts it for its recipient.
 * encrypt_agent_turn_metric validates the payload first, then hands the output of to_json to
 * encrypt_observer_payload. The nested to_json methods build ordered objects, so the order of the
 * assignments is the order of keys on the wire. Pricing identities can also be read back, through
 * one template that serves both JSON types.
 */
#include "vorn-core/agent_turn_metric.hpp"

#include <charconv>
#include <cmath>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::core {

using platform::json::OrderedJson;

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "end_turn";
    case StopReason::MaxTokens:
      return "max_tokens";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::Error:
      return "error";
    case StopReason::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so compilers can warn when a new enumerator is not handled.
  return "unknown";
}

namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Shortest decimal that reads back as the same double, in plain notation
// (0.00001, not 1e-05).
std::string shortest(double v) {
  // Handled before the conversion so that a NaN gives the same word whatever its sign bit.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];  // the longest plain form of a double is about 330 characters
  // Without a precision argument to_chars picks the fewest digits that read back exactly, and the
  // fixed format rules out an exponent: -1e21 becomes "-1" and 21 zeros. It writes no terminating
  // zero, so the string is built from the end pointer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// Fields are read in turn and the first failure is returned, so when both required keys are
// missing the error names "authority".
template <class J>
vorn::Result<PricingIdentity, platform::json::JsonError> read_pricing(const J& value) {
  namespace pj = platform::json;
  auto authority = pj::get_string(value, "authority");
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto model = pj::get_string(value, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  auto cache_class = pj::get_optional_string(value, "cacheClass");
  if (!cache_class) return std::unexpected(std::move(cache_class.error()));
  return PricingIdentity{std::move(*authority), std::move(*model), std::move(*cache_class)};
}

}  // namespace

OrderedJson TokenCounts::to_json() const {
  OrderedJson v = OrderedJson::object();
  v["inputTokens"] = or_null(input_tokens);
  v["outputTokens"] = or_null(output_tokens);
  v["totalTokens"] = or_null(total_tokens);
  // JSON has no NaN or infinity, so such a cost becomes null and can no longer be told from an
  // absent one.
  v["costUsd"] = cost_usd && std::isfinite(*cost_usd) ? OrderedJson(*cost_usd) : OrderedJson(nullptr);
  // Tests presence, not value: a count of 0 is still written.
  if (cache_read_tokens) v["cacheReadTokens"] = *cache_read_tokens;
  if (cache_write_tokens) v["cacheWriteTokens"] = *cache_write_tokens;
  return v;
}

OrderedJson PricingIdentity::to_json() const {
  OrderedJson v = OrderedJson::object();
  v["authority"] = authority;
  v["model"] = model;
  if (cache_class) v["cacheClass"] = *cache_class;
  return v;
}

vorn::Result<PricingIdentity, platform::json::JsonError> PricingIdentity::from_json(const platform::json::Json& value) {
  return read_pricing(value);
}

vorn::Result<PricingIdentity, platform::json::JsonError> PricingIdentity::from_json(const OrderedJson& value) {
  return read_pricing(value);
}

vorn::Result<void, ObserverPayloadError> AgentTurnMetricPayload::validate() const {
  struct Field {
    // Refers to the payload's own member, so nothing is copied. The payload outlives the loop.
    const std::optional<TokenCounts>& counts;
    const char* path;
  };
  for (const Field& f : {Field{turn, "turn.costUsd"}, Field{cumulative, "cumulative.costUsd"}}) {
    // An absent group or an absent cost is valid and is skipped.
    if (!f.counts || !f.counts->cost_usd) continue;
    double cost = *f.counts->cost_usd;
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(cost) || cost < 0) {
      return std::unexpected(ObserverPayloadError::invalid_payload_field(
          std::string(f.path) + " must be finite and non-negative (got " + shortest(cost) + ")"));
    }
  }
  return {};
}

OrderedJson AgentTurnMetricPayload::to_json() const {
  OrderedJson v = OrderedJson::object();
  v["harness"] = harness;
  v["model"] = or_null(model);
  v["channelId"] = or_null(channel_id);
  v["sessionId"] = or_null(session_id);
  v["turnId"] = or_null(turn_id);
  v["turnSeq"] = or_null(turn_seq);
  v["timestamp"] = timestamp;
  v["turn"] = turn ? turn->to_json() : OrderedJson(nullptr);
  v["cumulative"] = cumulative ? cumulative->to_json() : OrderedJson(nullptr);
  v["deltaReliable"] = delta_reliable;
  v["stopReason"] = std::string(to_string(stop_reason));
  if (pricing_identity) v["pricingIdentity"] = pricing_identity->to_json();
  return v;
}

vorn::Result<std::string, ObserverPayloadError> encrypt_agent_turn_metric(const platform::nostr::SecretKey& sender,
                                                                          const platform::nostr::PublicKey& recipient,
                                                                          const AgentTurnMetricPayload& payload) {
  // Must come before to_json, which would quietly write a NaN cost as null and pass a negative one
  // through unchanged.
  if (auto ok = payload.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return encrypt_observer_payload(sender, recipient, payload.to_json());
}

}  // namespace vorn::core
