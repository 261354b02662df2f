/*
 * Pins down how running session totals and per-turn counts become the usage of a single turn. The
 * tracker tests follow one order: seed a zero baseline where the case needs it, begin a turn,
 * record reports, then take the result. Further rounds on the same tracker show what it carries
 * from one turn to the next. An empty take means the turn got nothing usable, while a result with
 * known false means a report came but its token difference could not be told. The last test covers
 * reading the JSON forms and uses no tracker.
 */
#include "vorn-acp/src/usage/usage.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::acp {
namespace {

using platform::json::OrderedJson;

// Sets only the figures a test is about. The others stay absent, which the tracker must read as
// unknown and not as zero.
UsageUpdatePayload totals(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                          std::optional<double> cost = std::nullopt) {
  UsageUpdatePayload p;
  p.accumulated_input_tokens = in;
  p.accumulated_output_tokens = out;
  p.accumulated_cost = cost;
  return p;
}

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
OrderedJson parse(std::string_view text) { return *platform::json::parse_ordered(text); }

TEST(UsageTracker, SeededSessionCountsFromZeroThenByDifference) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  t.begin_turn("s");
  t.record("s", totals(1200, 300));
  auto first = t.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->known);
  EXPECT_EQ(first->turn.input_tokens, 1200u);
  EXPECT_EQ(first->turn.output_tokens, 300u);
  EXPECT_EQ(first->turn_seq, 1u);

  // The totals keep running across turns: 2000 - 1200 = 800 input and 500 - 300 = 200 output
  // belong to this turn, while accumulated keeps the full 2000.
  t.begin_turn("s");
  t.record("s", totals(2000, 500));
  auto second = t.take();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->turn.input_tokens, 800u);
  EXPECT_EQ(second->turn.output_tokens, 200u);
  EXPECT_EQ(second->turn_seq, 2u);
  EXPECT_EQ(second->accumulated.input_tokens, 2000u);
}

// Without a seed there is nothing to subtract the first totals from, so 100 and 10 cannot be
// credited to the turn. They still serve as the baseline for the next one: 160 - 100 = 60 and 15 -
// 10 = 5.
TEST(UsageTracker, UnseededSessionIsUnknownOnlyForItsFirstTurn) {
  UsageTracker t;
  t.begin_turn("s");
  t.record("s", totals(100, 10));
  auto first = t.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->known);
  EXPECT_FALSE(first->turn.input_tokens.has_value());
  t.begin_turn("s");
  t.record("s", totals(160, 15));
  auto second = t.take();
  EXPECT_TRUE(second->known);
  EXPECT_EQ(second->turn.input_tokens, 60u);
  EXPECT_EQ(second->turn.output_tokens, 5u);
}

TEST(UsageTracker, ReportsBetweenTurnsMoveTheBaseline) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  t.record("s", totals(100, 10));  // while the session was being created
  t.begin_turn("s");
  t.record("s", totals(150, 30));
  auto u = t.take();
  // 150 - 100: the 100 reported before begin_turn is not charged to the turn, although the seed
  // was zero.
  EXPECT_EQ(u->turn.input_tokens, 50u);
  EXPECT_EQ(u->turn.output_tokens, 20u);
}

TEST(UsageTracker, CostBelowTheBaselineMakesTheWholeReportUnknown) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  t.begin_turn("s");
  t.record("s", totals(10, 10, 0.5));
  t.take();
  t.begin_turn("s");
  // The token totals rise from 10 to 20, but the cost falls from 0.5 to 0.25. One figure going
  // back discredits the whole report, so the valid token differences are dropped too.
  t.record("s", totals(20, 20, 0.25));
  auto u = t.take();
  EXPECT_FALSE(u->known);
  EXPECT_FALSE(u->turn.input_tokens.has_value());
  EXPECT_FALSE(u->turn.cost_usd.has_value());
}

TEST(UsageTracker, MissingOutputTotalIsStickyForTheSession) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  t.begin_turn("s");
  t.record("s", totals(10, std::nullopt));
  EXPECT_FALSE(t.take()->known);
  // Both totals are present again and rising in these turns, yet the gap in the first turn keeps
  // the session unknown.
  for (int i = 0; i < 2; ++i) {
    t.begin_turn("s");
    t.record("s", totals(20 + i, 20 + i));
    EXPECT_FALSE(t.take()->known) << "later turn " << i;
  }
}

TEST(UsageTracker, PricingIdentityKeptOnlyWhenEveryReportAgrees) {
  const PricingIdentity a{"ferlin", "m1", std::nullopt};
  const PricingIdentity b{"ferlin", "m2", std::nullopt};
  struct Case {
    std::vector<PricingIdentity> reports;
    std::optional<PricingIdentity> expected;
  } cases[] = {{{a, a}, a}, {{a, b}, std::nullopt}};
  for (const auto& c : cases) {
    UsageTracker t;
    t.seed_zero_baseline("s");
    t.begin_turn("s");
    // Totals grow by one with each report, so none goes back and the pricing identity is the only
    // thing that differs between the cases.
    std::uint64_t n = 1;
    for (const auto& id : c.reports) {
      auto p = totals(n, n);
      p.pricing_identity = id;
      t.record("s", p);
      ++n;
    }
    EXPECT_EQ(t.take()->pricing_identity, c.expected);
  }
}

TEST(UsageTracker, ReportsOfAnotherSessionDoNotCountForTheTurn) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  // The other session is seeded as well, so the empty result comes from the session id not
  // matching and not from a lacking baseline.
  t.seed_zero_baseline("other");
  t.begin_turn("s");
  t.record("other", totals(500, 500));
  EXPECT_FALSE(t.take().has_value());
}

TEST(StandardUsageTracker, ClaudeAddsCacheTokensToInputAndHasNoTotal) {
  // In field order: input 10, output 20, total 1080, cache read 1000, cache write 50. The expected
  // input is 10 + 1000 + 50 = 1060, and adding the output of 20 gives the 1080 that only the Codex
  // case passes on.
  PromptResponseUsage usage{10, 20, 1080, 1000, 50};
  struct Case {
    StandardAdapterKind kind;
    std::optional<std::uint64_t> total;
  } cases[] = {{StandardAdapterKind::Claude, std::nullopt}, {StandardAdapterKind::Codex, 1080}};
  for (const auto& c : cases) {
    StandardUsageTracker t;
    // No baseline is seeded: these counts are the turn's own, so they are known without one.
    t.begin_turn("s");
    t.record_prompt_usage("s", usage, c.kind);
    auto u = t.take();
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->known);
    EXPECT_EQ(u->turn.input_tokens, 1060u);
    EXPECT_EQ(u->turn.output_tokens, 20u);
    EXPECT_EQ(u->turn.cache_read_tokens, 1000u);
    EXPECT_EQ(u->turn.total_tokens, c.total);
  }
}

// Per-turn costs are 0.10 and 0.25 - 0.10 = 0.15. The drop to 0.20 makes the third unknown, and
// the fourth stays unknown even though 0.30 is above every earlier figure.
TEST(StandardUsageTracker, RunningCostBecomesPerTurnCostUntilItGoesBack) {
  StandardUsageTracker t;
  t.seed_zero_baseline("s");
  std::vector<std::optional<double>> got;
  for (double running : {0.10, 0.25, 0.20, 0.30}) {
    t.begin_turn("s");
    t.record_cost("s", running);
    got.push_back(t.take()->turn.cost_usd);
  }
  ASSERT_EQ(got.size(), 4u);
  // Compared with a tolerance because differences of such decimals are not exact in binary
  // floating point.
  EXPECT_NEAR(*got[0], 0.10, 1e-12);
  EXPECT_NEAR(*got[1], 0.15, 1e-12);
  EXPECT_FALSE(got[2].has_value());
  EXPECT_FALSE(got[3].has_value());
}

TEST(StandardUsageTracker, InvalidOrForeignCostsAndOverflowAreIgnored) {
  StandardUsageTracker t;
  t.seed_zero_baseline("s");
  t.begin_turn("s");
  t.record_cost("s", -1.0);
  t.record_cost("s", std::numeric_limits<double>::infinity());
  t.record_cost("other", 1.0);
  EXPECT_FALSE(t.take().has_value());

  t.begin_turn("s");
  // The largest 64-bit input plus one cached token does not fit, so the counts are dropped instead
  // of wrapping round to a small number.
  t.record_prompt_usage("s", PromptResponseUsage{~0ull, 1, 1, 1, std::nullopt}, StandardAdapterKind::Codex);
  EXPECT_FALSE(t.take().has_value());  // neither tokens nor cost known
}

TEST(UsageWire, ReadsPayloadsAndRefusesMistypedOnes) {
  // Also shows that an unknown key is passed over and that a whole number is accepted for the
  // cost.
  auto p =
      UsageUpdatePayload::from_json(parse(R"({"used":5,"accumulatedInputTokens":7,"accumulatedCost":2,"model":"m",)"
                                          R"("pricingIdentity":{"authority":"a","model":"m"},"extra":true})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->accumulated_input_tokens, 7u);
  EXPECT_EQ(p->accumulated_cost, 2.0);
  EXPECT_EQ(p->pricing_identity->authority, "a");

  auto bad = FerlinSessionUpdateNotification::from_json(
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","accumulatedInputTokens":"many"}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "field `accumulatedInputTokens` must be an integer");

  // An update of another kind is no error: it reads well and leaves usage empty, unlike the
  // mistyped usage update above.
  auto other = FerlinSessionUpdateNotification::from_json(
      parse(R"({"sessionId":"s","update":{"sessionUpdate":"something_else"}})"));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->usage.has_value());

  auto no_total = PromptResponseUsage::from_json(parse(R"({"inputTokens":1,"outputTokens":2})"));
  ASSERT_FALSE(no_total.has_value());
  EXPECT_EQ(no_total.error().message(), "missing field `totalTokens`");
}

}  // namespace
}  // namespace vorn::acp
