#pragma once
// The turn metric: one kind-44200 event per prompt turn, its payload
// (tokens and cost of the turn and their running totals) encrypted for the
// agent's owner. The turn waits for it, bounded by 3 s; a failure is logged
// and the turn goes on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"
#include "vorn-acp/src/usage/usage.hpp"
#include "vorn-core/agent_turn_metric.hpp"

namespace vorn::acp {

inline constexpr std::chrono::seconds kTurnMetricLimit{3};

struct TurnMetricTurn {
  std::string_view session_id;                  // for the log records
  std::string_view turn_id;                     // ":initial" appended for an initial message
  std::optional<platform::uuid::Uuid> channel;  // absent for a heartbeat
  core::StopReason stop_reason = core::StopReason::Unknown;
};

// The payload of one turn: the per-turn figures only when the usage marks
// them known; the running totals always.
core::AgentTurnMetricPayload turn_metric_payload(std::string_view harness, const TurnMetricTurn& turn,
                                                 const TurnUsage& usage, std::string timestamp);

// The signed kind-44200 event, tagged ["p", owner] then ["agent", agent];
// the error is the log text of the step that failed.
[[nodiscard]] vorn::Result<platform::nostr::Event, std::string> build_turn_metric_event(
    const platform::nostr::SecretKey& keys, const platform::nostr::PublicKey& owner,
    const core::AgentTurnMetricPayload& payload, std::int64_t created_at);

// Publishes nothing without usage or without a known owner.
platform::async::awaitable<void> publish_agent_turn_metric(const RelayHttp& relay,
                                                           std::optional<platform::nostr::PublicKey> owner,
                                                           std::string harness, TurnMetricTurn turn,
                                                           std::optional<TurnUsage> usage);

}  // namespace vorn::acp
