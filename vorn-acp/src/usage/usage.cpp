/*
 * Turns the usage figures an agent reports into figures for a single turn. The parsers read the
 * JSON into payloads and stop at the first field that fails. UsageTracker receives running session
 * totals and subtracts a per-session baseline, while StandardUsageTracker takes token counts as
 * they come and subtracts only the running cost. In both, begin_turn opens a turn, the record
 * calls hold its latest report, and take closes it, moves the baseline and returns the result.
 * Baselines outlive turns, so a turn's figures depend on what was recorded for that session
 * before.
 */
#include "vorn-acp/src/usage/usage.hpp"

#include <cmath>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp {

namespace json = platform::json;
using json::JsonError;
using json::OrderedJson;

namespace {

// Absent means "cannot be told", which differs from zero: 130 against 100 gives 30, 100 against
// 100 gives 0, and 90 against 100 gives nothing, where an unsigned subtraction would wrap to a
// huge count.
template <class T>
std::optional<T> diff_if_not_below(const std::optional<T>& now, const std::optional<T>& base) {
  if (!now || !base || *now < *base) return std::nullopt;
  return *now - *base;
}

// The running totals a usage report carries, as a turn and a baseline keep them.
core::TokenCounts running_totals(const UsageUpdatePayload& p) {
  // The values are matched by position, so they must follow the member order of core::TokenCounts;
  // two swapped counts would still compile.
  return {p.accumulated_input_tokens, p.accumulated_output_tokens,       p.accumulated_total_tokens,
          p.accumulated_cost,         p.accumulated_cached_input_tokens, p.accumulated_cache_write_tokens};
}

}  // namespace

// Every field may be absent, and an absent one stays empty rather than becoming zero, which the
// tracker relies on to notice missing counts. An error in one field refuses the whole update, so a
// half-filled payload is never returned.
vorn::Result<UsageUpdatePayload, JsonError> UsageUpdatePayload::from_json(const OrderedJson& value) {
  if (!value.is_object()) return std::unexpected(JsonError{"usage update must be an object"});
  UsageUpdatePayload p;
  // Pairs each JSON key with the member it fills, so that one loop reads and checks all the counts
  // alike; a further count needs only a row here.
  struct Count {
    const char* key;
    std::optional<std::uint64_t> UsageUpdatePayload::* field;
  } counts[] = {
      {"used", &UsageUpdatePayload::used},
      {"contextLimit", &UsageUpdatePayload::context_limit},
      {"accumulatedInputTokens", &UsageUpdatePayload::accumulated_input_tokens},
      {"accumulatedOutputTokens", &UsageUpdatePayload::accumulated_output_tokens},
      {"accumulatedCachedInputTokens", &UsageUpdatePayload::accumulated_cached_input_tokens},
      {"accumulatedCacheWriteTokens", &UsageUpdatePayload::accumulated_cache_write_tokens},
      {"accumulatedTotalTokens", &UsageUpdatePayload::accumulated_total_tokens},
  };
  for (const auto& c : counts) {
    auto v = json::get_optional_uint64(value, c.key);
    if (!v) return std::unexpected(std::move(v.error()));
    p.*c.field = *v;
  }
  auto cost = json::get_optional_number(value, "accumulatedCost");
  if (!cost) return std::unexpected(std::move(cost.error()));
  p.accumulated_cost = *cost;
  auto model = json::get_optional_string(value, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  p.model = *model;
  auto pricing = json::find_field(value, "pricingIdentity");
  if (!pricing) return std::unexpected(std::move(pricing.error()));
  // A missing key and an explicit JSON null both leave the identity unset. The pointer has to be
  // tested before it is followed.
  if (*pricing != nullptr && !(*pricing)->is_null()) {
    auto id = PricingIdentity::from_json(**pricing);
    if (!id) return std::unexpected(std::move(id.error()));
    p.pricing_identity = std::move(*id);
  }
  return p;
}

vorn::Result<FerlinSessionUpdateNotification, JsonError> FerlinSessionUpdateNotification::from_json(
    const OrderedJson& params) {
  FerlinSessionUpdateNotification n;
  auto session = json::get_string(params, "sessionId");
  if (!session) return std::unexpected(std::move(session.error()));
  n.session_id = std::move(*session);
  auto update = json::get_object(params, "update");
  if (!update) return std::unexpected(std::move(update.error()));
  auto kind = json::get_string(**update, "sessionUpdate", "update");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Other kinds of update are not errors: they come back with the session id and no usage, so the
  // caller can tell them apart by that field.
  if (*kind == "usage_update") {
    auto payload = UsageUpdatePayload::from_json(**update);
    if (!payload) return std::unexpected(std::move(payload.error()));
    n.usage = std::move(*payload);
  }
  return n;
}

// Input, output and total are required, the two cache counts are not. Here an absent cache count
// is passed on as absent and does not spoil the rest.
vorn::Result<PromptResponseUsage, JsonError> PromptResponseUsage::from_json(const OrderedJson& value) {
  PromptResponseUsage u;
  auto input = json::get_uint64(value, "inputTokens");
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = json::get_uint64(value, "outputTokens");
  if (!output) return std::unexpected(std::move(output.error()));
  auto total = json::get_uint64(value, "totalTokens");
  if (!total) return std::unexpected(std::move(total.error()));
  auto read = json::get_optional_uint64(value, "cachedReadTokens");
  if (!read) return std::unexpected(std::move(read.error()));
  auto write = json::get_optional_uint64(value, "cachedWriteTokens");
  if (!write) return std::unexpected(std::move(write.error()));
  u.input_tokens = *input;
  u.output_tokens = *output;
  u.total_tokens = *total;
  u.cached_read_tokens = *read;
  u.cached_write_tokens = *write;
  return u;
}

// ---- running session totals ----------------------------------------------

UsageTracker::Baseline& UsageTracker::baseline_for(const std::string& session_id) {
  return baselines_[session_id];  // a new one: all totals absent, no turns, no flags
}

// A turn that was never closed by take() may have seen reports without counts. That knowledge is
// folded into its session's baseline before the flags are cleared, since otherwise later turns of
// that session would be presented as known. After take() there is no current session and this step
// is skipped.
void UsageTracker::begin_turn(std::string_view session_id) {
  if (current_ && (turn_input_missing_ || turn_output_missing_)) {
    auto& b = baseline_for(*current_);
    b.input_missing = b.input_missing || turn_input_missing_;
    b.output_missing = b.output_missing || turn_output_missing_;
  }
  current_ = std::string(session_id);
  turn_.reset();
  pricing_ = Pricing::Unset;
  pricing_identity_.reset();
  turn_input_missing_ = false;
  turn_output_missing_ = false;
}

// Lets the first turn be computed: without a baseline it would be unknown, but against zeros a
// first report of 120 in and 30 out is charged as 120 and 30. A session that already has a
// baseline keeps it, so a late call cannot charge old usage again.
void UsageTracker::seed_zero_baseline(std::string_view session_id) {
  std::string key(session_id);
  if (baselines_.contains(key)) return;
  Baseline b;
  b.totals = {0, 0, 0, 0.0, 0, 0};
  baselines_.emplace(std::move(key), b);
}

void UsageTracker::record(std::string_view session_id, const UsageUpdatePayload& p) {
  const std::string key(session_id);
  const bool lacks_input = !p.accumulated_input_tokens.has_value();
  const bool lacks_output = !p.accumulated_output_tokens.has_value();

  if (!current_) {
    // Between turns: the report moves the baseline, so it is never charged
    // to a turn.
    auto& b = baseline_for(key);
    // The totals are replaced even if they are lower. With a baseline of 100, a report of 140
    // between turns and one of 150 in the next turn, that turn is charged 10, not 50.
    b.totals = running_totals(p);
    b.input_missing = b.input_missing || lacks_input;
    b.output_missing = b.output_missing || lacks_output;
    return;
  }
  // A report for another session does not touch the running turn, and its totals are not stored.
  // Only the fact that it lacked a count is kept, because that makes the other session's later
  // differences unreliable.
  if (*current_ != key) {
    if (!lacks_input && !lacks_output) return;
    auto& b = baseline_for(key);
    b.input_missing = b.input_missing || lacks_input;
    b.output_missing = b.output_missing || lacks_output;
    return;
  }

  // These stay set until the turn ends, so one incomplete report makes the whole turn unknown even
  // if a complete one follows.
  if (lacks_input) turn_input_missing_ = true;
  if (lacks_output) turn_output_missing_ = true;
  const auto found = baselines_.find(key);
  const Baseline* b = found == baselines_.end() ? nullptr : &found->second;
  const core::TokenCounts* base = b == nullptr ? nullptr : &b->totals;

  TurnUsage u;
  // The tests run left to right, so the baseline is known to exist before it is followed. The last
  // two keep the unsigned subtractions below from wrapping. Each report is compared with the
  // baseline, not with the previous report: from 100 in and 40 out, reports of 130/60 and then
  // 150/70 give 30/20 and then 50/30.
  bool known = b != nullptr && !b->input_missing && !b->output_missing && !turn_input_missing_ &&
               !turn_output_missing_ && p.accumulated_input_tokens && p.accumulated_output_tokens &&
               base->input_tokens && base->output_tokens && *p.accumulated_input_tokens >= *base->input_tokens &&
               *p.accumulated_output_tokens >= *base->output_tokens;
  bool cost_went_back = false;
  if (known) {
    u.turn.input_tokens = *p.accumulated_input_tokens - *base->input_tokens;
    u.turn.output_tokens = *p.accumulated_output_tokens - *base->output_tokens;
    if (p.accumulated_cost && base->cost_usd) {
      if (!(*p.accumulated_cost >= *base->cost_usd)) {
        cost_went_back = true;  // below the baseline, or not comparable (NaN)
      } else {
        u.turn.cost_usd = *p.accumulated_cost - *base->cost_usd;
      }
    }
  }
  // A running cost that fell means the session's totals no longer continue from the baseline, so
  // the token differences are withdrawn too, and the total and cache figures are not worked out at
  // all.
  if (cost_went_back) {
    known = false;
    u.turn.input_tokens.reset();
    u.turn.output_tokens.reset();
  } else if (base != nullptr) {
    // These three do not depend on `known`: each is given whenever its own two values allow it,
    // even if input or output could not be determined.
    u.turn.total_tokens = diff_if_not_below(p.accumulated_total_tokens, base->total_tokens);
    u.turn.cache_read_tokens = diff_if_not_below(p.accumulated_cached_input_tokens, base->cache_read_tokens);
    u.turn.cache_write_tokens = diff_if_not_below(p.accumulated_cache_write_tokens, base->cache_write_tokens);
  }

  // An identity survives only if all reports of the turn carry the same one. Reports with A, A, B
  // end in None, and a further A does not bring it back; nor does one that follows a first report
  // without an identity.
  switch (pricing_) {
    case Pricing::Unset:
      pricing_ = p.pricing_identity ? Pricing::One : Pricing::None;
      pricing_identity_ = p.pricing_identity;
      break;
    case Pricing::One:
      if (!p.pricing_identity || !(*p.pricing_identity == *pricing_identity_)) {
        pricing_ = Pricing::None;
        pricing_identity_.reset();
      }
      break;
    case Pricing::None:
      break;
  }

  u.accumulated = running_totals(p);
  u.session_id = key;
  u.model = p.model;
  // The number of turns moves only in take(), so several reports in one turn all get the same
  // sequence number, starting at 1.
  u.turn_seq = (b != nullptr ? b->turns : 0) + 1;
  u.known = known;
  turn_ = std::move(u);
}

std::optional<TurnUsage> UsageTracker::take() {
  // Closing the turn first means that a report arriving after this call counts as one between
  // turns and moves the baseline.
  current_.reset();
  const bool input_missing = std::exchange(turn_input_missing_, false);
  const bool output_missing = std::exchange(turn_output_missing_, false);
  std::optional<PricingIdentity> pricing;
  if (pricing_ == Pricing::One) pricing = std::move(pricing_identity_);
  pricing_ = Pricing::Unset;
  pricing_identity_.reset();
  if (!turn_) return std::nullopt;

  TurnUsage u = std::move(*turn_);
  turn_.reset();
  u.pricing_identity = std::move(pricing);
  auto& b = baseline_for(u.session_id);
  // The last report of this turn becomes the starting point of the next, so consecutive turns
  // neither overlap nor leave a gap.
  b.totals = u.accumulated;
  b.turns = u.turn_seq;
  // The flags are only ever added to, never cleared here: once a session has lacked a count, its
  // later turns stay unknown.
  b.input_missing = input_missing || b.input_missing || !u.accumulated.input_tokens;
  b.output_missing = output_missing || b.output_missing || !u.accumulated.output_tokens;
  return u;
}

// ---- standard adapters ---------------------------------------------------

void StandardUsageTracker::begin_turn(std::string_view session_id) {
  // Figures of a turn that was not taken are dropped, while the cost baselines and turn numbers of
  // all sessions remain.
  current_ = std::string(session_id);
  pending_usage_.reset();
  pending_cost_.reset();
}

// Only the cost needs a starting point, because token counts are not subtracted from anything.
// With the seed, a first cost of 0.25 is charged to the turn; without it, that cost would merely
// become the baseline.
void StandardUsageTracker::seed_zero_baseline(std::string_view session_id) {
  std::string key(session_id);
  if (baselines_.contains(key)) return;
  CostBaseline b;
  b.cost = 0.0;
  baselines_.emplace(std::move(key), b);
}

void StandardUsageTracker::record_cost(std::string_view session_id, double running_cost) {
  // NaN, infinite and negative costs are dropped here, so take() compares only ordinary amounts
  // and a bad value cannot mark the session's cost as unusable.
  if (!std::isfinite(running_cost) || running_cost < 0) return;
  if (!current_ || *current_ != session_id) return;
  pending_cost_ = PendingCost{std::string(session_id), running_cost};
}

void StandardUsageTracker::record_prompt_usage(std::string_view session_id, const PromptResponseUsage& usage,
                                               StandardAdapterKind kind) {
  if (!current_ || *current_ != session_id) return;
  pending_usage_ = PendingUsage{usage, std::string(session_id), kind};
}

std::optional<TurnUsage> StandardUsageTracker::take() {
  current_.reset();
  auto usage = std::exchange(pending_usage_, std::nullopt);
  auto cost = std::exchange(pending_cost_, std::nullopt);
  std::string session;
  // Which of the two supplies the session makes no difference: both are accepted only for the
  // current session, and begin_turn clears both.
  if (usage) {
    session = usage->session_id;
  } else if (cost) {
    session = cost->session_id;
  } else {
    return std::nullopt;
  }

  TurnUsage u;
  bool tokens_known = false;
  if (usage) {
    const auto& r = usage->usage;
    std::uint64_t input = r.input_tokens;
    bool overflow = false;
    // Cached tokens are added to the input: 100 with 20 read and 5 written gives 125, and the 20
    // and 5 are also reported separately. The limit is tested before each addition because an
    // unsigned sum would wrap silently. On overflow no token figure is given, but the cost can
    // still be.
    for (auto extra : {r.cached_read_tokens, r.cached_write_tokens}) {
      if (!extra) continue;
      if (input > std::numeric_limits<std::uint64_t>::max() - *extra) {
        overflow = true;
        break;
      }
      input += *extra;
    }
    if (!overflow) {
      tokens_known = true;
      u.turn.input_tokens = input;
      u.turn.output_tokens = r.output_tokens;
      u.turn.cache_read_tokens = r.cached_read_tokens;
      u.turn.cache_write_tokens = r.cached_write_tokens;
      if (usage->kind == StandardAdapterKind::Codex) u.turn.total_tokens = r.total_tokens;
    }
  }

  auto& b = baselines_[session];
  bool cost_known = false;
  if (cost) {
    // From a baseline of 1.00, a cost of 1.50 charges 0.50 and moves the baseline to 1.50. A first
    // cost without a baseline only sets one. After a fall none of the branches applies any more,
    // so later costs are not charged.
    if (!b.cost_unusable && b.cost && cost->cost >= *b.cost) {
      const double d = cost->cost - *b.cost;
      if (std::isfinite(d)) {
        u.turn.cost_usd = d;
        cost_known = true;
      }
      b.cost = cost->cost;
    } else if (b.cost && *b.cost > cost->cost) {
      // The running cost went backwards: this session's cost is never known again.
      b.cost_unusable = true;
      b.cost.reset();
    } else if (!b.cost && !b.cost_unusable) {
      b.cost = cost->cost;
    }
  }
  // Leaving before the count goes up means that a turn with nothing to report uses no sequence
  // number. A cost alone is enough to go on, even one that only set the baseline; that turn is
  // returned as not known.
  if (!cost && !tokens_known) return std::nullopt;
  b.turns += 1;
  if (cost) u.accumulated.cost_usd = cost->cost;
  u.session_id = std::move(session);
  u.turn_seq = b.turns;
  u.known = cost_known || tokens_known;
  return u;
}

}  // namespace vorn::acp
