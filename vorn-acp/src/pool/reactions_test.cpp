#include "vorn-acp/src/pool/reactions.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using testing::hex_id;
using testing::ScriptedRelay;

class ReactionsTest : public platform::async::testing::AsyncTest {
 protected:
  ScriptedRelay relay;
  platform::log::Capture capture;
  void SetUp() override { relay.clock = &clock; }

  // The agent's reaction on `target` as the relay lists it.
  static Json reaction(const std::string& id, const std::string& content) {
    return Json{{"id", id}, {"kind", 7}, {"content", content}};
  }
  std::size_t logged(std::string_view message) const { return capture.find(message).size(); }
};

TEST_F(ReactionsTest, AddSubmitsASignedReactionOrLogsWhyNot) {
  struct Case {
    std::string target;
    ScriptedRelay::Reply reply;
    std::chrono::milliseconds wait;
    std::string record;  // empty: success, nothing logged
    bool submitted;
  };
  const std::vector<Case> cases = {
      {hex_id(1), ScriptedRelay::Reply::json(ScriptedRelay::accepted()), 0ms, "", true},
      {"not-an-id", ScriptedRelay::Reply::json(ScriptedRelay::accepted()), 0ms,
       "reaction add: invalid event ID: ", false},
      {hex_id(2), ScriptedRelay::Reply::error("boom"), 0ms, "reaction add failed: HTTP error: boom", true},
      // A refusal is a failure, not a success.
      {hex_id(3), ScriptedRelay::Reply::json(Json{{"event_id", ""}, {"accepted", false}, {"message", "blocked: no"}}),
       0ms, "reaction add failed: the relay refused the event: blocked: no", true},
      {hex_id(4), ScriptedRelay::Reply::silence(), 500ms, "reaction add timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    relay.submitted.clear();
    relay.submit_script = {c.reply};
    platform::log::Capture records;
    auto http = relay.http();
    auto done = start(reaction_add(http, c.target, std::string(kWorkingReaction)));
    if (c.wait > 0ms) {
      advance(c.wait - 1ms);
      EXPECT_FALSE(done->done());
      advance(1ms);
    }
    ASSERT_TRUE(done->done());
    ASSERT_EQ(relay.submitted.size(), c.submitted ? 1u : 0u);
    if (c.submitted) {
      const auto& e = relay.submitted[0];
      EXPECT_EQ(e.kind, 7u);
      EXPECT_EQ(e.content, "💬");
      EXPECT_EQ(e.tags, (std::vector<platform::nostr::Tag>{{"e", c.target}}));
      EXPECT_EQ(e.pubkey, core::testing::agent_key().public_key().to_hex());
      EXPECT_TRUE(platform::nostr::verify(e));
    }
    std::vector<platform::log::Record> failures;
    for (auto& r : records.records()) {
      if (r.message.starts_with("reaction add")) failures.push_back(r);
    }
    if (c.record.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_TRUE(failures[0].message.starts_with(c.record)) << failures[0].message;
      EXPECT_EQ(failures[0].field("event_id"), c.target);
      EXPECT_EQ(failures[0].field("emoji"), "💬");
    }
  }
}

TEST_F(ReactionsTest, RemoveDeletesTheFirstMatchingReactionOfTheAgent) {
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({
      reaction(hex_id(10), "💬"),
      reaction(hex_id(11), "👀"),
      reaction(hex_id(12), "👀"),
  }))};
  auto http = relay.http();
  auto done = start(reaction_remove(http, hex_id(1), std::string(kSeenReaction)));
  ASSERT_TRUE(done->done());
  ASSERT_EQ(relay.queries.size(), 1u);
  EXPECT_EQ(relay.queries[0], Json::parse(R"([{"#e":[")" + hex_id(1) + R"("],"authors":[")" +
                                          core::testing::agent_key().public_key().to_hex() + R"("],"kinds":[7]}])"));
  ASSERT_EQ(relay.submitted.size(), 1u);
  EXPECT_EQ(relay.submitted[0].kind, 5u);
  EXPECT_EQ(relay.submitted[0].tags, (std::vector<platform::nostr::Tag>{{"e", hex_id(11)}}));
}

TEST_F(ReactionsTest, RemoveGivesUpQuietlyWhenThereIsNothingToDelete) {
  struct Case {
    ScriptedRelay::Reply reply;
    std::chrono::milliseconds wait;
    std::string record;
  };
  const std::vector<Case> cases = {
      {ScriptedRelay::Reply::json(Json::array()), 0ms, "reaction remove: no reaction event found"},
      {ScriptedRelay::Reply::json(Json::object()), 0ms, "reaction remove: no reaction event found"},
      {ScriptedRelay::Reply::json(Json::array({reaction(hex_id(5), "💬")})), 0ms,
       "reaction remove: no reaction event found"},
      {ScriptedRelay::Reply::json(Json::array({reaction("zz", "👀")})), 0ms,
       "reaction remove: invalid reaction event ID: "},
      {ScriptedRelay::Reply::error("down"), 0ms, "reaction remove: query failed: HTTP error: down"},
      {ScriptedRelay::Reply::silence(), 1000ms, "reaction remove: query timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    relay.query_script = {c.reply};
    platform::log::Capture records;
    auto http = relay.http();
    auto done = start(reaction_remove(http, hex_id(1), std::string(kSeenReaction)));
    advance(c.wait);
    ASSERT_TRUE(done->done());
    bool found = false;
    for (auto& r : records.records()) found = found || r.message.starts_with(c.record);
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(relay.submitted.empty());

  // A refused deletion is logged as a failure.
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reaction(hex_id(7), "👀")}))};
  relay.submit_script = {ScriptedRelay::Reply::json(Json{{"accepted", false}, {"message", "nope"}})};
  auto http = relay.http();
  start(reaction_remove(http, hex_id(1), std::string(kSeenReaction)));
  EXPECT_EQ(logged("reaction remove failed: the relay refused the event: nope"), 1u);
}

TEST_F(ReactionsTest, ClearingTwentyFiveEventsRunsThreeChunksOfRemovals) {
  for (int i = 0; i < 60; ++i) relay.query_script.push_back(ScriptedRelay::Reply::silence());
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(hex_id(100 + i));
  auto done = start(clear_reactions(relay.http(), ids, std::nullopt));
  EXPECT_EQ(relay.queries.size(), 20u);  // ten events, both reactions
  advance(1s);
  EXPECT_EQ(relay.queries.size(), 40u);
  advance(1s);
  EXPECT_EQ(relay.queries.size(), 50u);
  advance(1s);
  EXPECT_TRUE(done->done());
  EXPECT_EQ(logged("reaction remove: query timed out"), 50u);
}

TEST_F(ReactionsTest, TheGuardClearsTheBatchAndItsSteeredEventsOnce) {
  {
    ReactionGuard empty;
    ReactionGuard no_client(ex(), std::nullopt, {hex_id(1)});
    ReactionGuard no_runtime(asio::any_io_executor{}, relay.http(), {hex_id(1)});
  }
  run();
  EXPECT_TRUE(relay.queries.empty());
  {
    ReactionGuard guard(ex(), relay.http(), {hex_id(1), hex_id(2)});
    guard.add_event_id(hex_id(3));
    guard.add_event_id(hex_id(1));  // already there
    ReactionGuard moved(std::move(guard));
    EXPECT_FALSE(guard.armed());
    EXPECT_TRUE(moved.armed());
  }
  run();
  ASSERT_EQ(relay.queries.size(), 6u);
  std::multiset<std::string> targets;
  for (const auto& q : relay.queries) targets.insert(q[0]["#e"][0].get<std::string>());
  EXPECT_EQ(targets, (std::multiset<std::string>{hex_id(1), hex_id(1), hex_id(2), hex_id(2), hex_id(3), hex_id(3)}));
}

TEST_F(ReactionsTest, AClearingWaitsForTheAdditionsOfItsEvents) {
  PendingReactionAdds pending;
  relay.submit_script = {ScriptedRelay::Reply::silence()};  // the "👀" addition hangs
  spawn_reaction_adds(ex(), relay.http(), {hex_id(1)}, std::string(kSeenReaction), pending);
  run();
  EXPECT_TRUE(pending.in_flight(hex_id(1)));
  {
    ReactionGuard guard(ex(), relay.http(), {hex_id(1)}, pending);
  }
  run();
  EXPECT_TRUE(relay.queries.empty());  // no removal overtakes the addition
  advance(500ms);                      // the addition gives up
  EXPECT_FALSE(pending.in_flight(hex_id(1)));
  EXPECT_EQ(relay.queries.size(), 2u);

  // Additions to other events do not hold a clearing back.
  relay.submit_script = {ScriptedRelay::Reply::silence()};
  spawn_reaction_adds(ex(), relay.http(), {hex_id(9)}, std::string(kSeenReaction), pending);
  {
    ReactionGuard guard(ex(), relay.http(), {hex_id(2)}, pending);
  }
  run();
  EXPECT_EQ(relay.queries.size(), 4u);
  advance(500ms);
}

TEST_F(ReactionsTest, DrainedEventsLoseTheirSeenReactionOneAfterTheOther) {
  PendingReactionAdds pending;
  relay.submit_script = {ScriptedRelay::Reply::silence()};
  spawn_reaction_adds(ex(), relay.http(), {hex_id(2)}, std::string(kSeenReaction), pending);
  for (int i = 0; i < 3; ++i) relay.query_script.push_back(ScriptedRelay::Reply::silence());
  spawn_seen_reaction_removal(ex(), relay.http(), {hex_id(1), hex_id(2), hex_id(3)}, pending);
  run();
  EXPECT_TRUE(relay.queries.empty());  // hex_id(2)'s addition is still on its way
  advance(500ms);
  ASSERT_EQ(relay.queries.size(), 1u);
  EXPECT_EQ(relay.queries[0][0]["#e"][0], hex_id(1));
  advance(1s);
  EXPECT_EQ(relay.queries.size(), 2u);
  advance(1s);
  EXPECT_EQ(relay.queries.size(), 3u);
  advance(1s);
  EXPECT_EQ(logged("reaction remove: query timed out"), 3u);
}

TEST_F(ReactionsTest, AdditionsAreSentOnceTheStepThatAskedForThemIsOver) {
  // The main loop marks an event seen and then dispatches its turn in one
  // step; the turn's reads must reach the relay first, which answers in the
  // order requests arrive.
  PendingReactionAdds pending;
  bool sent_within_step = true;
  asio::post(ex(), [&] {
    spawn_reaction_adds(ex(), relay.http(), {hex_id(1)}, std::string(kSeenReaction), pending);
    EXPECT_TRUE(pending.in_flight(hex_id(1)));  // a clearing already waits for it
    sent_within_step = !relay.submitted.empty();
  });
  run();
  EXPECT_FALSE(sent_within_step);
  ASSERT_EQ(relay.submitted.size(), 1u);
  EXPECT_EQ(relay.submitted[0].content, kSeenReaction);
  EXPECT_FALSE(pending.in_flight(hex_id(1)));
}

// A relay whose submissions answer after a delay the test picks, counting
// how many are on their way at once.
struct PacedSubmissions {
  platform::async::ManualClock* clock = nullptr;
  std::function<std::chrono::milliseconds(const platform::nostr::Event&)> delay;
  std::vector<platform::nostr::Event> submitted;
  std::size_t open = 0;
  std::size_t most = 0;

  RelayHttp http(ScriptedRelay& base) {
    RelayHttp h = base.http();
    h.submit_event = [this](const platform::nostr::Event& e) -> platform::async::awaitable<RelayHttp::Answer> {
      submitted.push_back(e);
      most = std::max(most, ++open);
      const auto wait = delay(e);
      co_await platform::async::sleep_for(*clock, wait);
      --open;
      co_return ScriptedRelay::accepted();
    };
    return h;
  }
};

std::string reaction_target(const platform::nostr::Event& e) { return e.tags.at(0).at(1); }

// A burst of mentions asks for one seen reaction each, and turns for their
// working reactions, all at once: at most kReactionAddsInFlight go out at
// a time whatever the calls and the relay's pace, the rest wait in the
// ledger, and every one of them goes out exactly once.
TEST_F(ReactionsTest, ABurstSendsABoundedNumberOfAdditionsAtOnceAndLosesNone) {
  struct Case {
    const char* name;
    std::size_t calls;
    std::size_t ids_per_call;
    std::function<std::chrono::milliseconds(std::size_t)> delay;  // by submission number
  };
  const std::vector<Case> cases = {
      {"seen reactions, answered at once", 3000, 1, [](std::size_t) { return 0ms; }},
      {"seen reactions, answered late", 500, 1, [](std::size_t n) { return std::chrono::milliseconds(1 + n % 7); }},
      {"past the time limit now and then", 200, 1,
       [](std::size_t n) { return n % 5 == 0 ? 600ms : std::chrono::milliseconds(n % 3); }},
      {"batches of working reactions", 40, 25, [](std::size_t n) { return std::chrono::milliseconds(n % 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedSubmissions paced;
    paced.clock = &clock;
    paced.delay = [&](const platform::nostr::Event&) { return c.delay(paced.submitted.size()); };
    PendingReactionAdds pending;
    std::vector<std::string> all;
    for (std::size_t call = 0; call < c.calls; ++call) {
      std::vector<std::string> ids;
      for (std::size_t k = 0; k < c.ids_per_call; ++k) ids.push_back(hex_id(static_cast<int>(all.size() + k)));
      all.insert(all.end(), ids.begin(), ids.end());
      spawn_reaction_adds(ex(), paced.http(relay), std::move(ids), std::string(kSeenReaction), pending);
    }
    EXPECT_EQ(pending.waiting(), all.size());
    for (int step = 0; step < 100000 && (pending.waiting() > 0 || pending.sending() > 0); ++step) {
      advance(1ms);
      ASSERT_LE(pending.sending(), kReactionAddsInFlight);
    }
    EXPECT_LE(paced.most, kReactionAddsInFlight);
    // Answers that take a while keep every place in use, not fewer.
    if (c.delay(1) > 0ms) EXPECT_EQ(paced.most, kReactionAddsInFlight);
    std::vector<std::string> targets;
    for (const auto& e : paced.submitted) targets.push_back(reaction_target(e));
    std::sort(targets.begin(), targets.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(targets, all) << "each addition went out once";
    EXPECT_FALSE(pending.in_flight(all.front()));
    EXPECT_FALSE(pending.in_flight(all.back()));
    advance(1s);
  }
}

// A turn that ends while its events' additions still wait takes them back:
// they never go out, and nothing is removed for them; additions on their
// way are waited for and removed after, and other events keep theirs.
TEST_F(ReactionsTest, AClearingTakesBackTheAdditionsThatHaveNotGoneOut) {
  PacedSubmissions paced;
  paced.clock = &clock;
  paced.delay = [](const platform::nostr::Event&) { return 100ms; };
  PendingReactionAdds pending;
  for (int i = 0; i < 30; ++i) {
    spawn_reaction_adds(ex(), paced.http(relay), {hex_id(i)}, std::string(kSeenReaction), pending);
  }
  spawn_reaction_adds(ex(), paced.http(relay), {hex_id(2), hex_id(20)}, std::string(kWorkingReaction), pending);
  run();
  ASSERT_EQ(paced.submitted.size(), kReactionAddsInFlight);  // hex_id(0) to hex_id(3) on their way
  {
    ReactionGuard guard(ex(), relay.http(), {hex_id(2), hex_id(20), hex_id(21)}, pending);
  }
  run();
  EXPECT_EQ(pending.waiting(), 30u - kReactionAddsInFlight - 2);
  EXPECT_TRUE(relay.queries.empty()) << "hex_id(2)'s seen reaction is still being sent";
  advance(100ms);
  // hex_id(2)'s seen reaction went out and comes off; its working one and
  // hex_id(20)'s and hex_id(21)'s reactions were taken back; hex_id(21)
  // never asked for a working one, which is looked for as ever.
  std::multiset<std::string> looked_on;
  for (const auto& q : relay.queries) looked_on.insert(q[0]["#e"][0].get<std::string>());
  EXPECT_EQ(looked_on, (std::multiset<std::string>{hex_id(2), hex_id(21)}));
  advance(1s);
  std::set<std::string> sent;
  for (const auto& e : paced.submitted) sent.insert(reaction_target(e) + " " + e.content);
  EXPECT_EQ(sent.size(), 30u - 2);
  for (const std::string& gone : {hex_id(20) + " 👀", hex_id(21) + " 👀", hex_id(2) + " 💬", hex_id(20) + " 💬"}) {
    EXPECT_FALSE(sent.contains(gone)) << gone;
  }
  EXPECT_TRUE(sent.contains(hex_id(29) + " 👀")) << "other events keep theirs";
  EXPECT_EQ(pending.waiting() + pending.sending(), 0u);
}

// Turns that end together each clear their batch: their removals go out a
// few at a time through the ledger, whichever turn they are of, so the
// relay's other work waits behind a handful of them; every reaction still
// comes off, and a clean-up without a ledger keeps its own pace.
TEST_F(ReactionsTest, ClearingsThatEndTogetherSendABoundedNumberOfRemovalsAndLoseNone) {
  constexpr int kTurns = 8;
  constexpr int kEvents = 25;
  std::size_t open = 0;
  std::size_t most = 0;
  std::multiset<std::string> deleted;
  auto http = relay.http();
  const auto busy = [&]() -> platform::async::awaitable<void> {
    most = std::max(most, ++open);
    co_await platform::async::sleep_for(clock, 3ms);
    --open;
  };
  // Both reactions of target n are hex_id(10000 + 2n) and hex_id(10001 + 2n).
  http.query = [&](const Json& filters) -> platform::async::awaitable<RelayHttp::Answer> {
    co_await busy();
    const int n = std::stoi(filters[0]["#e"][0].get<std::string>());
    co_return Json::array({reaction(hex_id(10000 + 2 * n), std::string(kSeenReaction)),
                           reaction(hex_id(10001 + 2 * n), std::string(kWorkingReaction))});
  };
  http.submit_event = [&](const platform::nostr::Event& e) -> platform::async::awaitable<RelayHttp::Answer> {
    co_await busy();
    deleted.insert(reaction_target(e));
    co_return ScriptedRelay::accepted();
  };
  PendingReactionAdds pending;
  for (int turn = 0; turn < kTurns; ++turn) {
    std::vector<std::string> ids;
    for (int k = 0; k < kEvents; ++k) ids.push_back(hex_id(turn * kEvents + k));
    ReactionGuard guard(ex(), http, std::move(ids), pending);
  }
  for (int step = 0; step < 10000 && deleted.size() < 2u * kTurns * kEvents; ++step) advance(1ms);
  EXPECT_EQ(most, kReactionRemovalsInFlight);
  std::multiset<std::string> expected;
  for (int n = 0; n < kTurns * kEvents; ++n) expected.insert({hex_id(10000 + 2 * n), hex_id(10001 + 2 * n)});
  EXPECT_EQ(deleted, expected);

  most = 0;
  deleted.clear();
  auto alone = start(clear_reactions(http, {hex_id(1), hex_id(2), hex_id(3)}, std::nullopt));
  advance(3ms);
  EXPECT_EQ(most, 6u) << "one chunk, all at once";
  advance(10ms);
  EXPECT_TRUE(alone->done());
  EXPECT_EQ(deleted.size(), 6u);
}

// A turn's reads go before reaction requests: an addition asked for while
// a read is on its way waits until the read is over and a moment more, and
// one waits a bounded time at most, however long the reads last.
TEST_F(ReactionsTest, ReactionRequestsLetATurnsReadsGoFirst) {
  PacedSubmissions paced;
  paced.clock = &clock;
  paced.delay = [](const platform::nostr::Event&) { return 1ms; };
  auto http = paced.http(relay);
  std::chrono::milliseconds read_takes = 50ms;
  http.query = [&](const Json&) -> platform::async::awaitable<RelayHttp::Answer> {
    co_await platform::async::sleep_for(clock, read_takes);
    co_return Json::array();
  };
  PendingReactionAdds pending;
  const RelayHttp reads = pending.reads_first(http);
  auto read = start(reads.query(Json::array()));
  run();
  EXPECT_EQ(pending.reads(), 1u);
  spawn_reaction_adds(ex(), http, {hex_id(1)}, std::string(kSeenReaction), pending);
  advance(49ms);
  EXPECT_TRUE(paced.submitted.empty()) << "the read is still on its way";
  advance(1ms);
  ASSERT_TRUE(read->done());
  EXPECT_EQ(pending.reads(), 0u);
  advance(kReadsGap - 1ms);
  EXPECT_TRUE(paced.submitted.empty()) << "the turn's next read may follow";
  advance(1ms);
  EXPECT_EQ(paced.submitted.size(), 1u);

  // A read that lasts longer than the wait's bound.
  read_takes = 10 * kReactionYieldLimit;
  auto long_read = start(reads.query(Json::array()));
  run();
  spawn_reaction_adds(ex(), http, {hex_id(2)}, std::string(kSeenReaction), pending);
  advance(kReactionYieldLimit - 1ms);
  EXPECT_EQ(paced.submitted.size(), 1u);
  advance(1ms);
  EXPECT_EQ(paced.submitted.size(), 2u);
  EXPECT_FALSE(long_read->done());
  advance(10 * kReactionYieldLimit);
  EXPECT_TRUE(long_read->done());
  EXPECT_EQ(pending.reads(), 0u);
}

// The runtime torn down while an addition waits for a turn's read: every
// frame goes with it, and none reaches what another has freed.
TEST_F(ReactionsTest, ATeardownWhileAnAdditionWaitsForAReadFreesNothingTwice) {
  PacedSubmissions paced;
  paced.clock = &clock;
  paced.delay = [](const platform::nostr::Event&) { return 1ms; };
  auto http = paced.http(relay);
  http.query = [&](const Json&) -> platform::async::awaitable<RelayHttp::Answer> {
    co_await platform::async::sleep_for(clock, 10 * kReactionYieldLimit);
    co_return Json::array();
  };
  PendingReactionAdds pending;
  const RelayHttp reads = pending.reads_first(http);
  auto read = start(reads.query(Json::array()));
  run();
  spawn_reaction_adds(ex(), http, {hex_id(1), hex_id(2)}, std::string(kSeenReaction), pending);
  advance(kReactionYieldLimit / 2);
  EXPECT_EQ(pending.reads(), 1u);
  EXPECT_FALSE(read->done());
  EXPECT_TRUE(paced.submitted.empty());
}

TEST_F(ReactionsTest, DrainedEventsWhoseSeenReactionWaitsNeedNoRemoval) {
  PendingReactionAdds pending;
  for (int i = 0; i < 12; ++i) relay.submit_script.push_back(ScriptedRelay::Reply::silence());
  for (int i = 0; i < 12; ++i) {
    spawn_reaction_adds(ex(), relay.http(), {hex_id(i)}, std::string(kSeenReaction), pending);
  }
  run();
  spawn_seen_reaction_removal(ex(), relay.http(), {hex_id(11)}, pending);
  run();
  EXPECT_TRUE(relay.queries.empty());
  EXPECT_FALSE(pending.in_flight(hex_id(11)));
  // The other eleven go out, a few at a time, each given up after its limit.
  advance(3 * kReactionAddLimit);
  EXPECT_EQ(relay.submitted.size(), 11u);
  EXPECT_TRUE(relay.queries.empty());
}

}  // namespace
}  // namespace vorn::acp
