/*
 * Pins the exact JSON of the turn metric, the cost rules and the encrypted round trip. Tests start
 * from minimal(), set the fields they care about, and compare the dumped text, so key order and
 * number spelling are checked along with the values. The encryption tests decrypt with the owner's
 * key to see what the recipient would read. Pricing identities are covered separately, since they
 * can also be parsed.
 */
#include "vorn-core/agent_turn_metric.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/nip44.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::core {
namespace {

using platform::json::dump;

// Sets just the harness, timestamp and stop reason; the optional fields stay empty, so each test's
// additions stand out.
AgentTurnMetricPayload minimal() {
  AgentTurnMetricPayload p;
  p.harness = "vorn-acp";
  p.timestamp = "2024-05-06T07:08:09.123Z";
  p.stop_reason = StopReason::EndTurn;
  return p;
}

TEST(AgentTurnMetric, AbsentFieldsAreNullAndPricingIsLeftOut) {
  auto p = minimal();
  EXPECT_TRUE(p.validate());
  EXPECT_EQ(dump(p.to_json()),
            R"({"harness":"vorn-acp","model":null,"channelId":null,"sessionId":null,"turnId":null,"turnSeq":null,)"
            R"("timestamp":"2024-05-06T07:08:09.123Z","turn":null,"cumulative":null,"deltaReliable":false,)"
            R"("stopReason":"end_turn"})");
}

TEST(AgentTurnMetric, FullPayloadInWireOrder) {
  auto p = minimal();
  p.model = "m1";
  p.channel_id = "0b6d1c2e-7c59-4b4f-9f55-2f0a8b1c9d00";
  p.session_id = "s";
  p.turn_id = "t";
  // The largest 64-bit unsigned value. A double cannot hold it exactly, so these digits survive
  // only if the number stays an integer up to the output.
  p.turn_seq = 18446744073709551615ull;
  // Positional values follow the declaration order: input, output, total, cost, cache read, cache
  // write. Reordering the members of TokenCounts would change what these lines mean.
  p.turn = TokenCounts{1, 2, 3, 0.25, 4, std::nullopt};
  // Only the cache write count is set: the four leading keys still appear as null, while the cache
  // read key disappears.
  p.cumulative = TokenCounts{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9};
  p.delta_reliable = true;
  p.stop_reason = StopReason::MaxTokens;
  p.pricing_identity = PricingIdentity{"openrouter", "m1", std::nullopt};
  EXPECT_EQ(
      dump(p.to_json()),
      R"({"harness":"vorn-acp","model":"m1","channelId":"0b6d1c2e-7c59-4b4f-9f55-2f0a8b1c9d00","sessionId":"s",)"
      R"("turnId":"t","turnSeq":18446744073709551615,"timestamp":"2024-05-06T07:08:09.123Z",)"
      R"("turn":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"costUsd":0.25,"cacheReadTokens":4},)"
      R"("cumulative":{"inputTokens":null,"outputTokens":null,"totalTokens":null,"costUsd":null,"cacheWriteTokens":9},)"
      R"("deltaReliable":true,"stopReason":"max_tokens","pricingIdentity":{"authority":"openrouter","model":"m1"}})");
}

TEST(AgentTurnMetric, StopReasonTexts) {
  EXPECT_EQ(to_string(StopReason::EndTurn), "end_turn");
  EXPECT_EQ(to_string(StopReason::MaxTokens), "max_tokens");
  EXPECT_EQ(to_string(StopReason::Cancelled), "cancelled");
  EXPECT_EQ(to_string(StopReason::Error), "error");
  EXPECT_EQ(to_string(StopReason::Unknown), "unknown");
}

TEST(AgentTurnMetric, CostValidation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // When both costs are bad, as in -1.5 and -2.0, the turn is the one reported. A cumulative cost
  // is reached only if the turn passes, as in 0.5 and -0.1. The last two rows check that refused
  // numbers are spelled out without an exponent.
  const struct {
    std::optional<double> turn;
    std::optional<double> cumulative;
    const char* message;  // nullptr: valid
  } cases[] = {
      {0.0, 1.5, nullptr},
      {-0.0, std::nullopt, nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {nan, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got NaN)"},
      {inf, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got inf)"},
      {std::nullopt, -inf, "invalid payload field: cumulative.costUsd must be finite and non-negative (got -inf)"},
      {-1.5, -2.0, "invalid payload field: turn.costUsd must be finite and non-negative (got -1.5)"},
      {0.5, -0.1, "invalid payload field: cumulative.costUsd must be finite and non-negative (got -0.1)"},
      {-0.00001, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got -0.00001)"},
      {-1e21, std::nullopt,
       "invalid payload field: turn.costUsd must be finite and non-negative (got -1000000000000000000000)"},
  };
  for (const auto& c : cases) {
    auto p = minimal();
    // A missing cost leaves the whole group absent here, so the row with two empty values tests
    // absent groups, not groups without a cost.
    if (c.turn) p.turn = TokenCounts{.cost_usd = c.turn};
    if (c.cumulative) p.cumulative = TokenCounts{.cost_usd = c.cumulative};
    auto r = p.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // Fatal, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      // The same payload must be stopped on the way to encryption too, with the kind that marks a
      // bad field.
      auto enc = encrypt_agent_turn_metric(testing::agent_key(), testing::owner_key().public_key(), p);
      ASSERT_FALSE(enc);
      EXPECT_EQ(enc.error().kind, ObserverPayloadError::Kind::InvalidPayloadField);
    }
  }
}

TEST(AgentTurnMetric, EncryptsForTheOwner) {
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  auto p = minimal();
  p.turn = TokenCounts{10, 20, 30, 0.1, std::nullopt, std::nullopt};
  auto ct = encrypt_agent_turn_metric(agent, owner.public_key(), p);
  ASSERT_TRUE(ct) << ct.error().message();
  // Built from the owner's secret and the agent's public key, the mirror of the pair used to
  // encrypt. NIP-44 derives the same key from either side, so this works without the agent's
  // secret.
  auto key = platform::nostr::nip44::conversation_key(owner, agent.public_key());
  EXPECT_EQ(*platform::nostr::nip44::decrypt(*key, *ct), dump(p.to_json()));
}

// costUsd is written as JSON.stringify writes the number, in what is
// encrypted for the owner too.
TEST(AgentTurnMetric, CostIsWrittenInItsShortestExactForm) {
  // Unlike refusal messages, the payload switches to an exponent outside a range: 1e20 is written
  // in full but 1e21 is not, and 0.0000012345 stays plain while 1.5e-7 does not. Negative zero
  // loses its sign.
  const std::pair<double, const char*> cases[] = {
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.0, "2"},
      {0.0, "0"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.0000012345, "0.0000012345"},
  };
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  auto key = platform::nostr::nip44::conversation_key(owner, agent.public_key());
  for (const auto& [cost, text] : cases) {
    // With no cache counts the cost is the last key of its object, so the closing brace marks the
    // end of the number. Without it, the text "0" would also match the start of "0.00001".
    const std::string member = std::string("\"costUsd\":") + text + "}";
    auto p = minimal();
    p.turn = TokenCounts{.cost_usd = cost};
    EXPECT_NE(dump(p.to_json()).find(member), std::string::npos) << text << ": " << dump(p.to_json());
    auto ct = encrypt_agent_turn_metric(agent, owner.public_key(), p);
    ASSERT_TRUE(ct) << ct.error().message();
    // Searches the decrypted text as well, since encryption serialises the payload separately from
    // the dump above.
    EXPECT_NE(platform::nostr::nip44::decrypt(*key, *ct)->find(member), std::string::npos) << text;
  }
}

TEST(PricingIdentity, ReadsBackWithOptionalCacheClass) {
  using platform::json::Json;
  // The extra key "x" must be ignored rather than refused.
  auto full = PricingIdentity::from_json(Json::parse(R"({"authority":"a","model":"m","cacheClass":"c","x":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (PricingIdentity{"a", "m", "c"}));
  // An explicit null counts as absent, and the comparison below shows that the cache class takes
  // part in equality.
  auto null_class = PricingIdentity::from_json(Json::parse(R"({"authority":"a","model":"m","cacheClass":null})"));
  ASSERT_TRUE(null_class);
  EXPECT_EQ(*null_class, (PricingIdentity{"a", "m", std::nullopt}));
  EXPECT_NE(*full, *null_class);

  // The error has to name the missing key; the rest of its wording is left open.
  auto missing = PricingIdentity::from_json(Json::parse(R"({"model":"m"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("authority"), std::string::npos);
  auto no_model = PricingIdentity::from_json(Json::parse(R"({"authority":"a"})"));
  ASSERT_FALSE(no_model);
  EXPECT_NE(no_model.error().text.find("model"), std::string::npos);

  EXPECT_EQ(dump(PricingIdentity{"a", "m", "c"}.to_json()), R"({"authority":"a","model":"m","cacheClass":"c"})");
}

}  // namespace
}  // namespace vorn::core
