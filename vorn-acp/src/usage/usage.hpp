#pragma once
// Per-turn token and cost usage from the two ways agents report it:
//  - running session totals (the ferlin agent's "_ferlin/unstable/session/update"
//    usage updates): UsageTracker reports the difference from the totals seen
//    when the turn began;
//  - a turn's own counts in the "usage" of a "session/prompt" answer and a
//    running cost in "usage_update" session updates (the codex and claude
//    adapters): StandardUsageTracker.
// An absent figure means unknown, never zero. Plain data, single owner.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/agent_turn_metric.hpp"

namespace vorn::acp {

using core::PricingIdentity;

// One usage report of a running session. Every key is optional; a present
// key of the wrong type makes the whole report unreadable.
struct UsageUpdatePayload {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> context_limit;
  std::optional<std::uint64_t> accumulated_input_tokens;
  std::optional<std::uint64_t> accumulated_output_tokens;
  std::optional<std::uint64_t> accumulated_cached_input_tokens;
  std::optional<std::uint64_t> accumulated_cache_write_tokens;
  std::optional<double> accumulated_cost;
  std::optional<std::uint64_t> accumulated_total_tokens;
  std::optional<std::string> model;
  std::optional<PricingIdentity> pricing_identity;

  [[nodiscard]] static vorn::Result<UsageUpdatePayload, platform::json::JsonError> from_json(
      const platform::json::OrderedJson& value);
};

// The params of "_ferlin/unstable/session/update": a usage update, or any
// other kind (`usage` empty), which is ignored.
struct FerlinSessionUpdateNotification {
  std::string session_id;
  std::optional<UsageUpdatePayload> usage;

  [[nodiscard]] static vorn::Result<FerlinSessionUpdateNotification, platform::json::JsonError> from_json(
      const platform::json::OrderedJson& params);
};

// The "usage" object of a "session/prompt" answer.
struct PromptResponseUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;

  // "missing field `totalTokens`" and the like.
  [[nodiscard]] static vorn::Result<PromptResponseUsage, platform::json::JsonError> from_json(
      const platform::json::OrderedJson& value);
};

enum class StandardAdapterKind { Claude, Codex };

struct TurnUsage {
  core::TokenCounts turn;         // the turn's own figures
  core::TokenCounts accumulated;  // the session's running totals after it
  std::string session_id;
  std::optional<std::string> model;
  std::optional<PricingIdentity> pricing_identity;
  std::uint64_t turn_seq = 0;
  // The six per-turn figures are usable.
  bool known = false;

  bool operator==(const TurnUsage&) const = default;
};

class UsageTracker {
 public:
  void begin_turn(std::string_view session_id);
  void seed_zero_baseline(std::string_view session_id);
  void record(std::string_view session_id, const UsageUpdatePayload& payload);
  std::optional<TurnUsage> take();

 private:
  struct Baseline {
    core::TokenCounts totals;
    std::uint64_t turns = 0;
    bool input_missing = false;
    bool output_missing = false;
  };
  enum class Pricing { Unset, None, One };

  Baseline& baseline_for(const std::string& session_id);

  std::unordered_map<std::string, Baseline> baselines_;
  std::optional<std::string> current_;
  std::optional<TurnUsage> turn_;
  Pricing pricing_ = Pricing::Unset;
  std::optional<PricingIdentity> pricing_identity_;
  bool turn_input_missing_ = false;
  bool turn_output_missing_ = false;
};

class StandardUsageTracker {
 public:
  void begin_turn(std::string_view session_id);
  void seed_zero_baseline(std::string_view session_id);
  void record_cost(std::string_view session_id, double running_cost);
  void record_prompt_usage(std::string_view session_id, const PromptResponseUsage& usage, StandardAdapterKind kind);
  std::optional<TurnUsage> take();

 private:
  struct CostBaseline {
    std::optional<double> cost;
    std::uint64_t turns = 0;
    bool cost_unusable = false;
  };
  struct PendingUsage {
    PromptResponseUsage usage;
    std::string session_id;
    StandardAdapterKind kind;
  };
  struct PendingCost {
    std::string session_id;
    double cost;
  };

  std::unordered_map<std::string, CostBaseline> baselines_;
  std::optional<std::string> current_;
  std::optional<PendingUsage> pending_usage_;
  std::optional<PendingCost> pending_cost_;
};

}  // namespace vorn::acp
