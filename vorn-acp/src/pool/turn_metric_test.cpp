/*
 * Tests the turn metric from payload to relay, with a scripted relay and a test clock in place of
 * the network and real time. Most checks go through the fixture's publish helper, which starts the
 * coroutine, and then look at what the relay received or what was logged. The payload builder is
 * also called directly for the fields that may be absent.
 */
#include "vorn-acp/src/pool/turn_metric.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"
#include "vorn-core/observer.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using testing::ScriptedRelay;

const auto kMetricChannel = *platform::uuid::Uuid::parse("5a1c0de0-0000-4000-8000-00000000c0de");

// The per-turn and the running figures differ in each field they share (120 against 1200 total
// tokens), so a mix-up of the two would show in the payload.
TurnUsage usage(bool known) {
  TurnUsage u;
  u.turn.input_tokens = 100;
  u.turn.output_tokens = 20;
  u.turn.total_tokens = 120;
  u.turn.cost_usd = 0.25;
  u.turn.cache_read_tokens = 7;
  u.accumulated.input_tokens = 1000;
  u.accumulated.output_tokens = 200;
  u.accumulated.total_tokens = 1200;
  u.accumulated.cost_usd = 2.5;
  u.session_id = "sess-1";
  u.model = "m-1";
  u.turn_seq = 4;
  u.known = known;
  return u;
}

class TurnMetricTest : public platform::async::testing::AsyncTest {
 protected:
  ScriptedRelay relay;
  platform::log::Capture capture;
  // The relay's time limit must run on the fixture's clock, or advance() could not bring on the
  // timeout.
  void SetUp() override { relay.clock = &clock; }
  std::optional<platform::nostr::PublicKey> owner() { return core::testing::owner_key().public_key(); }
  void publish(std::optional<platform::nostr::PublicKey> to, std::optional<TurnUsage> u,
               std::optional<platform::uuid::Uuid> channel = kMetricChannel, std::string turn_id = "turn-1") {
    // The publish takes the client by reference and may still wait after
    // this returns (a silent relay): the fixture keeps every client.
    const RelayHttp& http = clients_.emplace_back(relay.http());
    start(publish_agent_turn_metric(
        http, to, "claude-code", TurnMetricTurn{"sess-1", turn_id, channel, core::StopReason::EndTurn}, std::move(u)));
  }

 private:
  // A deque, because emplace_back leaves references to its earlier elements valid; a vector could
  // move the clients while a publish still refers to one.
  std::deque<RelayHttp> clients_;
};

TEST_F(TurnMetricTest, TheMetricIsSignedTaggedAndDecryptsForTheOwner) {
  publish(owner(), usage(true));
  ASSERT_EQ(relay.submitted.size(), 1u);
  const auto& e = relay.submitted[0];
  EXPECT_EQ(e.kind, 44200u);
  EXPECT_EQ(e.created_at, 1700000000);
  EXPECT_EQ(e.tags, (std::vector<platform::nostr::Tag>{{"p", core::testing::owner_key().public_key().to_hex()},
                                                       {"agent", core::testing::agent_key().public_key().to_hex()}}));
  EXPECT_TRUE(platform::nostr::verify(e));
  // Decrypting with the owner's secret key shows that the content was encrypted for the key named
  // in the "p" tag.
  auto plain = core::decrypt_observer_payload(core::testing::owner_key(), e);
  ASSERT_TRUE(plain) << plain.error().message();
  // The timestamp is created_at with its milliseconds: 1700000000 s is 22:13:20 UTC on that day,
  // and the test's wall clock adds .123. The cumulative part has no cacheReadTokens because
  // usage() sets that figure for the turn alone.
  EXPECT_EQ(plain->dump(), Json::parse(R"({"harness":"claude-code","model":"m-1",
      "channelId":"5a1c0de0-0000-4000-8000-00000000c0de","sessionId":"sess-1","turnId":"turn-1","turnSeq":4,
      "timestamp":"2023-11-14T22:13:20.123Z",
      "turn":{"inputTokens":100,"outputTokens":20,"totalTokens":120,"costUsd":0.25,"cacheReadTokens":7},
      "cumulative":{"inputTokens":1000,"outputTokens":200,"totalTokens":1200,"costUsd":2.5},
      "deltaReliable":true,"stopReason":"end_turn"})")
                               .dump());
}

TEST_F(TurnMetricTest, PayloadsOfHeartbeatsAndOfUsageNotMarkedKnown) {
  auto p = turn_metric_payload("h", TurnMetricTurn{"s", "t:initial", std::nullopt, core::StopReason::Cancelled},
                               usage(false), "ts");
  EXPECT_EQ(p.channel_id, std::nullopt);
  EXPECT_EQ(p.turn, std::nullopt);
  ASSERT_TRUE(p.cumulative);
  EXPECT_EQ(p.cumulative->total_tokens, 1200u);
  EXPECT_FALSE(p.delta_reliable);
  EXPECT_EQ(p.turn_id, "t:initial");
  EXPECT_EQ(p.stop_reason, core::StopReason::Cancelled);
}

TEST_F(TurnMetricTest, NothingIsPublishedWithoutUsageOrOwner) {
  publish(std::nullopt, usage(true));
  publish(owner(), std::nullopt);
  EXPECT_TRUE(relay.submitted.empty());
  // A skipped metric is no failure, so it must not leave a warning either.
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TurnMetricTest, FailuresAreLoggedWithTheTurn) {
  struct Case {
    std::optional<double> cost;
    ScriptedRelay::Reply reply;
    std::chrono::milliseconds wait;
    std::string record;
  };
  // One case for each way to fail: the negative cost stops at encryption, so its accepting reply
  // is never used; the others reach the relay and meet a transport error, a refusal and silence.
  const std::vector<Case> cases = {
      {-1.0, ScriptedRelay::Reply::json(ScriptedRelay::accepted()), 0ms,
       "NIP-AM: encrypt failed: invalid payload field: turn.costUsd must be finite and non-negative (got -1)"},
      {0.1, ScriptedRelay::Reply::error("x"), 0ms, "NIP-AM: publish failed: HTTP error: x"},
      {0.1, ScriptedRelay::Reply::json(Json{{"accepted", false}, {"message", "rate-limited"}}), 0ms,
       "NIP-AM: publish failed: the relay refused the event: rate-limited"},
      {0.1, ScriptedRelay::Reply::silence(), 3000ms, "NIP-AM: publish timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    platform::log::Capture records;
    // Assigning replaces the whole script, so the reply left over from the first case cannot
    // answer the second.
    relay.submit_script = {c.reply};
    auto u = usage(true);
    u.turn.cost_usd = c.cost;
    publish(owner(), u);
    // The silent relay needs the full 3000 ms, which is exactly kTurnMetricLimit; the other cases
    // end without any time passing.
    advance(c.wait);
    const auto found = records.find(c.record);
    ASSERT_EQ(found.size(), 1u) << (records.records().empty() ? "" : records.records().back().message);
    EXPECT_EQ(found[0].field("session_id"), "sess-1");
    EXPECT_EQ(found[0].field("turn_id"), "turn-1");
  }
}

}  // namespace
}  // namespace vorn::acp
