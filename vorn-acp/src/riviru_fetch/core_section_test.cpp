/*
 * Tests the decoding of core records and the fetch around it. The DecodeCoreBody tests pass signed
 * records directly to the decoder, while CoreSectionTest runs the whole fetch against a scripted
 * relay on a manual clock, so time moves only when a test advances it. Both keep apart the three
 * results that matter: a text, a confirmed absence and a failure.
 */
#include "vorn-acp/src/riviru_fetch/core_section.hpp"

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"
#include "vorn-core/riviru.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using testing::ScriptedRelay;
namespace riviru = core::riviru;

const auto kCoreAgent = core::testing::agent_key();
const auto kOwner = core::testing::owner_key();

// Builds a signed record and passes it through JSON, the form in which the decoder receives
// candidates. created_at decides which record is current, and for_owner allows a record addressed
// to somebody else.
Json record(const riviru::Body& body, std::uint64_t created_at,
            const platform::nostr::PublicKey& for_owner = kOwner.public_key()) {
  auto event = riviru::build_event(kCoreAgent, for_owner, body, created_at);
  if (!event) ADD_FAILURE() << event.error().message();
  return Json::parse(platform::nostr::to_json(*event));
}

// Changes the content but keeps the id and signature, so the event still parses and fails only at
// verification.
Json tampered(Json event) {
  event["content"] = event["content"].get<std::string>() + "x";
  return event;
}

std::vector<Json> list(std::initializer_list<Json> items) { return std::vector<Json>(items); }

// The text decoded, or "error: " and the reason.
std::optional<std::string> decoded(const std::vector<Json>& candidates) {
  auto r = decode_core_body(candidates, kCoreAgent, kOwner.public_key());
  if (!r) return "error: " + r.error();
  return *r;
}

TEST(DecodeCoreBody, TheCurrentVerifiedRecordGivesTheText) {
  const auto older = record(riviru::Body::core("old self"), 100);
  const auto newer = record(riviru::Body::core("new self"), 200);
  // Both orders are tried, so that a decoder taking simply the first or last candidate would fail.
  EXPECT_EQ(decoded(list({newer, older})), std::optional<std::string>("new self"));
  EXPECT_EQ(decoded(list({older, newer})), std::optional<std::string>("new self"));

  // Equal times: the smaller id wins, whatever the order.
  const auto a = record(riviru::Body::core("first"), 300);
  const auto b = record(riviru::Body::core("second"), 300);
  // The ids come out of building the events, so the test works out which is smaller before it can
  // name the expected text.
  const auto& smaller = a["id"].get<std::string>() < b["id"].get<std::string>() ? a : b;
  const auto expected = smaller["id"] == a["id"] ? "first" : "second";
  EXPECT_EQ(decoded(list({a, b})), std::optional<std::string>(expected));
  EXPECT_EQ(decoded(list({b, a})), std::optional<std::string>(expected));

  // A bad signature is skipped; the valid one stands.
  EXPECT_EQ(decoded(list({tampered(newer), older})), std::optional<std::string>("old self"));
  // Nothing from the relay: no core exists.
  EXPECT_EQ(decoded(std::vector<Json>{}), std::optional<std::string>());
}

TEST(DecodeCoreBody, CandidatesThatCannotBeUsedGiveTheReason) {
  const auto valid = record(riviru::Body::core("me"), 100);
  // One candidate fails verification and the other is no event at all, so the verified count stays
  // at zero and the error without a count is chosen.
  EXPECT_EQ(decoded(list({tampered(valid), Json{{"not", "an event"}}})),
            "error: relay returned core candidate(s) that could not be parsed or verified");

  // Verified but addressed to someone else: not decryptable by this pair.
  const auto stranger = core::testing::stranger_key().public_key();
  const auto first = record(riviru::Body::core("x"), 100, stranger);
  const auto second = record(riviru::Body::core("y"), 200, stranger);
  // Decrypts the second record directly to obtain its error. The decoder keeps the last error it
  // met, so this text, and not that of the first record, must appear in the message.
  auto second_error = riviru::validate_and_decrypt(*platform::nostr::event_from_json(second), kCoreAgent.public_key(),
                                                   kOwner.public_key(), kCoreAgent, kOwner.public_key());
  ASSERT_FALSE(second_error);
  EXPECT_EQ(decoded(list({first, second})),
            "error: 2 core candidate(s) returned but none decryptable                  (last error: " +
                second_error.error().message() + ")");
}

// Runs the fetch on the fixture's manual clock and captures the log records it writes.
class CoreSectionTest : public platform::async::testing::AsyncTest {
 protected:
  ScriptedRelay relay;
  platform::log::Capture capture;
  // The scripted relay's silence and the fetch's time limit have to run on the same clock, or
  // advancing it would not bring on the time-out.
  void SetUp() override { relay.clock = &clock; }

  // The client is stored in the fixture because the running coroutine holds a reference to it.
  // Each call replaces it, so the previous fetch must have finished by then.
  std::shared_ptr<platform::async::testing::Outcome<std::optional<std::string>>> fetch() {
    http_ = relay.http();
    return start(core_section_for_turn(*http_, kCoreAgent, kOwner.public_key(), "chan"));
  }

 private:
  std::optional<RelayHttp> http_;
};

TEST_F(CoreSectionTest, TheSectionTheHintOrNothing) {
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({record(riviru::Body::core("I am Ada."), 5)}))};
  auto found = fetch();
  // A scripted answer completes without any advance of the clock, so the fetch is done as soon as
  // it has been started.
  ASSERT_TRUE(found->done());
  EXPECT_EQ(found->get(), semantic_section("core-memory", "I am Ada."));
  ASSERT_EQ(relay.queries.size(), 1u);
  const auto& filter = relay.queries[0][0];
  // The kind is written as a number here, so that a change of the constant behind the query shows
  // up as a failure.
  EXPECT_EQ(filter["kinds"], Json::array({30174}));
  EXPECT_EQ(filter["authors"], Json::array({kCoreAgent.public_key().to_hex()}));
  EXPECT_EQ(filter["#d"],
            Json::array({riviru::d_tag(riviru::conversation_key(kCoreAgent, kOwner.public_key()), "core")}));
  EXPECT_EQ(filter["#p"], Json::array({kOwner.public_key().to_hex()}));
  EXPECT_EQ(filter["limit"], 16);
  const auto injected = capture.find("injected NIP-AE core section into system prompt");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].field("section_len"), std::to_string(found->get()->size()));

  // An empty array is a real answer from the relay, so it must give the hint and not an absent
  // section.
  relay.query_script = {ScriptedRelay::Reply::json(Json::array())};
  auto hint = fetch();
  EXPECT_EQ(hint->get(), semantic_section("core-memory", kCoreOnboardingHint));
}

TEST_F(CoreSectionTest, AFailedFetchIsNeverTakenForAnEmptyMemory) {
  struct Case {
    ScriptedRelay::Reply reply;
    std::string record;
  };
  // Three ways to fail before the limit: an answer of the wrong shape, a relay error, and a
  // candidate that is not an event. Each must give no section and exactly one record with its
  // reason.
  const std::vector<Case> cases = {
      {ScriptedRelay::Reply::json(Json::object()),
       "core fetch failed: relay query returned non-array — emitting no section to avoid confusing a relay outage "
       "with an absent core"},
      {ScriptedRelay::Reply::error("503"),
       "core fetch failed: relay query failed: HTTP error: 503 — emitting no section to avoid confusing a relay "
       "outage with an absent core"},
      {ScriptedRelay::Reply::json(Json::array({Json{{"id", "x"}}})),
       "core fetch failed: relay returned core candidate(s) that could not be parsed or verified — emitting no "
       "section to avoid confusing a relay outage with an absent core"},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps the count of one from being met or spoilt by records of an
    // earlier case.
    platform::log::Capture records;
    relay.query_script = {c.reply};
    auto none = fetch();
    ASSERT_TRUE(none->done());
    EXPECT_EQ(none->get(), std::nullopt);
    EXPECT_EQ(records.find(c.record).size(), 1u) << c.record;
  }

  // A silent relay would end its own wait only after an hour, so what finishes this fetch is the
  // three-second limit: still pending at 2999 ms, done at 3000 ms.
  relay.query_script = {ScriptedRelay::Reply::silence()};
  auto late = fetch();
  advance(2999ms);
  EXPECT_FALSE(late->done());
  advance(1ms);
  ASSERT_TRUE(late->done());
  EXPECT_EQ(late->get(), std::nullopt);
  const auto timed_out = capture.find("core fetch timed out — emitting no section");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].target, "riviru::core");
  EXPECT_EQ(timed_out[0].field("timeout_ms"), "3000");
}

}  // namespace
}  // namespace vorn::acp
