// Prompt results: each outcome's batch fate, log records, observer frames
// and agent action, the failure notices in the channel (and a refused
// submission reported as a failure), and the end of the harness when the
// last agent is gone.
#include "vorn-acp/src/lib/results.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using testing::channel_uuid;
using testing::idle_agent;

// Joins a harness of two slots to a relay that records each submitted event and replies with
// `answer`. Tests prepare an outcome with result_of, pass it to handle_prompt_result, and call
// run() when they need background work, such as posting a notice, to happen.
class ResultsTest : public testing::TaskTest {
 protected:
  testing::TestHarness h{ctx, 2};
  Uuid c1 = channel_uuid(1);
  std::vector<platform::nostr::Event> submitted;
  // Read at the moment of submission, so a test can replace it any time before run() to play a
  // relay that refuses.
  Json answer = Json{{"event_id", "x"}, {"accepted", true}, {"message", ""}};

  void SetUp() override {
    h.state.observer = ObserverHandle::in_process();
    // The clock pointers and the captured `this` refer into the fixture, so the relay must not be
    // used after it is gone.
    RelayHttp relay{.keys = testing::test_key(1)};
    relay.clock = &h.clock;
    relay.wall = &h.wall;
    relay.submit_event = [this](const platform::nostr::Event& e) -> async::awaitable<RelayHttp::Answer> {
      submitted.push_back(e);
      co_return answer;
    };
    h.state.relay = relay;
  }
  // Respawns wait on the harness's clock: they end before it goes.
  void TearDown() override {
    h.state.respawn_tasks.abort_all();
    h.pool.tasks.abort_all();
    // Aborted tasks still need the loop to turn before they really end; without this they would be
    // destroyed while waiting on the harness's clock.
    run();
  }
  // A turn of c1 on slot 0 is in flight with a batch of `events` events.
  PromptResult result_of(TurnOutcome outcome, std::size_t events = 3) {
    // All the events are queued first and then flushed together, so the result holds one batch and
    // the queue regards c1 as being in a turn.
    for (std::size_t i = 0; i < events; ++i)
      h.queue.push(QueuedEvent{testing::event_in(c1, i), "t", h.clock.now(), c1});
    auto taken = h.queue.flush_next();
    // Dereferenced without a check: an idle agent must be available, which is why the looping
    // tests put one back into slot 0 before each call.
    auto agent = *h.pool.try_claim(c1);
    // The entry has no CarriedEvents record, so these turns are settled from the batch as
    // reported. The record has its own test below.
    TaskMeta meta;
    meta.channel = c1;
    meta.slot = agent.index;
    // The fixed key 1 can serve again and again because handling a result erases the slot's
    // entries.
    h.pool.in_flight.emplace(1, std::move(meta));
    return PromptResult{std::move(agent), "turn-1", std::move(taken), std::move(outcome),
                        PromptSource::for_channel(c1)};
  }
  // A snapshot holds everything since SetUp, so tests with several turns look at the last frame or
  // compare counts.
  std::vector<ObserverEvent> frames() { return h.state.observer->snapshot(); }
};

TEST_F(ResultsTest, SuccessWithoutBatchReturnsTheAgentAndEndsTheChannelsTurn) {
  auto r = result_of(TurnOutcome::success(StopReason::MaxTurnRequests), 1);
  // A finished turn hands nothing back, and leaving the batch in would send it through the requeue
  // path.
  r.batch.reset();
  log::Capture logs;
  EXPECT_FALSE(handle_prompt_result(h.state, std::move(r)));
  EXPECT_TRUE(h.pool.in_flight.empty());
  EXPECT_FALSE(h.queue.is_in_flight(c1));
  EXPECT_TRUE(h.pool.slots[0]);
  EXPECT_EQ(logs.find("agent_returned").size(), 1u);
  // The single frame comes from the stop reason; an ordinary end of turn would leave none.
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(json::dump(*frames()[0].payload), R"({"outcome":"ok","stop_reason":"max_turn_requests"})");
}

TEST_F(ResultsTest, HardTimeoutWithoutRecentActivityDeadLettersWithANotice) {
  log::Capture logs;
  EXPECT_FALSE(
      handle_prompt_result(h.state, result_of(TurnOutcome::timed_out(TurnOutcome::Timeout::HardNotRecentlyActive))));
  // The notice is a background task, so nothing is submitted until the loop runs.
  run();
  EXPECT_EQ(logs.find("dead-lettering batch after hard-cap timeout (no recent activity) — discarding 3 events").size(),
            1u);
  EXPECT_EQ(h.queue.queued_len(c1), 0u);
  // The respawn is still waiting on the test clock, which nobody advances here, so it stays
  // pending.
  EXPECT_TRUE(h.state.circuits[0].respawn_pending);
  ASSERT_EQ(submitted.size(), 1u);
  // The 600 here is the maximum turn duration of the test harness's configuration.
  EXPECT_EQ(submitted[0].content, hard_cap_notice(600));
  EXPECT_EQ(submitted[0].tags[0], (platform::nostr::Tag{"h", c1.to_string()}));
  const auto all = frames();
  const auto& f = all.back();
  EXPECT_EQ(f.kind, "turn_error");
  // Shows the text returned by settle_batch joined to the sentence that settle_agent builds.
  EXPECT_EQ((*f.payload)["error"],
            "Agent turn exceeded the maximum duration (600s) — dead-lettered (no recent activity)");
}

TEST_F(ResultsTest, TheEleventhFailureDeadLettersWithTheRetriesNotice) {
  // Ten failures are still retried: each requeue keeps the batch. The eleventh, after the loop,
  // gets it back and reports it.
  for (int i = 0; i < 10; ++i) {
    auto r = result_of(TurnOutcome::timed_out(TurnOutcome::Timeout::HardRecentlyActive), 1);
    EXPECT_FALSE(handle_prompt_result(h.state, std::move(r)));
    // Gives every round a fresh circuit and agent, so that only the batch's retry count builds up
    // and the slot's own failure handling stays out of the way.
    h.state.circuits[0] = SlotCircuit{};
    h.pool.slots[0] = idle_agent(0);
    h.clock.advance(std::chrono::seconds(400));  // past every back-off
  }
  EXPECT_TRUE(submitted.empty());
  EXPECT_FALSE(
      handle_prompt_result(h.state, result_of(TurnOutcome::timed_out(TurnOutcome::Timeout::HardRecentlyActive), 1)));
  run();
  ASSERT_EQ(submitted.size(), 1u);
  // The hard-cap wording is used even after retries, in place of the general retries_notice.
  EXPECT_EQ(submitted[0].content, hard_cap_retries_notice(600));
  EXPECT_EQ((*frames().back().payload)["error"],
            "Agent turn exceeded the maximum duration (600s) — dead-lettered (retry budget exhausted)");
}

TEST_F(ResultsTest, TimeOutsExitsAndUndrainedCancelsReplaceTheAgent) {
  struct Case {
    TurnOutcome outcome;
    std::string log;
    std::string error;  // the "turn_error" text; empty: no frame
    bool respawned;
    bool cancelled;  // the batch waits for re-delivery instead of a retry
  };
  // The drain timeout is the row where both flags are true: the process is replaced like one that
  // failed, yet the batch waits as cancelled. A plain cancel keeps the agent and emits no frame.
  const Case cases[] = {
      {TurnOutcome::timed_out(TurnOutcome::Timeout::Idle), "agent_returned — respawning",
       "Agent session timed out due to inactivity", true, false},
      {TurnOutcome::exited(), "agent_returned — respawning", "Agent process exited unexpectedly", true, false},
      {TurnOutcome::cancel_drain_timeout(std::chrono::seconds(5)), "agent_returned — respawning (cancel-drain timeout)",
       "Agent did not stop within 5s after cancellation; the agent process is being replaced.", true, true},
      {TurnOutcome::failed(AcpError::io("broken pipe")), "transport/protocol error — respawning agent",
       AcpError::io("broken pipe").message(), true, false},
      {TurnOutcome::cancelled(), "agent_returned (cancelled)", "", false, true},
  };
  for (const auto& c : cases) {
    const std::string label(c.outcome.label());
    // Clears what the previous row left behind, queued, cancelled or counted as a retry, so each
    // row is a first failure.
    h.queue.drain_channel(c1);
    h.pool.slots[0] = idle_agent(0);
    h.state.circuits[0] = SlotCircuit{};
    // Frames pile up over the rows, so the number before the call is what shows whether this row
    // added one.
    const std::size_t frames_before = frames().size();
    log::Capture logs;
    EXPECT_FALSE(handle_prompt_result(h.state, result_of(c.outcome, 2))) << label;
    EXPECT_EQ(logs.find(c.log).size(), 1u) << label;
    EXPECT_EQ(h.state.circuits[0].respawn_pending, c.respawned) << label;
    // A slot is empty exactly while its agent is being replaced.
    EXPECT_EQ(h.pool.slots[0].has_value(), !c.respawned) << label;
    EXPECT_FALSE(h.queue.is_in_flight(c1)) << label;
    // The two events must sit in one list or the other: 2 cancelled and 0 queued after a cancel, 0
    // and 2 after a failure.
    EXPECT_EQ(h.queue.cancelled_len(c1), c.cancelled ? 2u : 0u) << label;
    EXPECT_EQ(h.queue.queued_len(c1), c.cancelled ? 0u : 2u) << label;
    const auto all = frames();
    if (c.error.empty()) {
      EXPECT_EQ(all.size(), frames_before) << label;
    } else {
      ASSERT_EQ(all.size(), frames_before + 1) << label;
      EXPECT_EQ(all.back().kind, "turn_error");
      EXPECT_EQ((*all.back().payload)["outcome"], label);
      EXPECT_EQ((*all.back().payload)["error"], c.error);
    }
  }
  EXPECT_TRUE(submitted.empty());  // first failures are retried without a notice
}

TEST_F(ResultsTest, TheRetriesNoticeNamesWhatKeptFailing) {
  struct Case {
    TurnOutcome outcome;
    std::string reason;
  };
  // The last row is a success that still reports a batch. It fits none of the named kinds, so the
  // notice falls back to "repeated failures". The agent error instead supplies its own message.
  const Case cases[] = {
      {TurnOutcome::timed_out(TurnOutcome::Timeout::Idle), "the turn timed out"},
      {TurnOutcome::exited(), "the agent process exited"},
      {TurnOutcome::failed(AcpError::agent(-32000, "agent trouble")),
       AcpError::agent(-32000, "agent trouble").message()},
      {TurnOutcome::success(StopReason::EndTurn), "repeated failures"},
  };
  for (const auto& c : cases) {
    submitted.clear();
    h.queue.drain_channel(c1);  // a fresh retry budget
    // Attempts 0 to 9 are requeued in silence; attempt 10, the eleventh, exhausts the budget and
    // yields the only notice.
    for (int i = 0; i < 11; ++i) {
      h.pool.slots[0] = idle_agent(0);
      // Without a fresh circuit, eleven failures in a row on one slot could bring its circuit into
      // play and disturb the count.
      h.state.circuits[0] = SlotCircuit{};
      EXPECT_FALSE(handle_prompt_result(h.state, result_of(c.outcome, 1)));
      h.clock.advance(std::chrono::seconds(400));  // past every back-off
      // Runs on every attempt so that a notice sent too early would already show in the check
      // below.
      run();
      if (i < 10) {
        EXPECT_TRUE(submitted.empty()) << c.reason << " attempt " << i + 1;
      }
    }
    // The batch handed back with the last attempt must not also remain in the queue.
    EXPECT_EQ(h.queue.queued_len(c1), 0u) << c.reason;
    ASSERT_EQ(submitted.size(), 1u) << c.reason;
    EXPECT_EQ(submitted[0].content, retries_notice(c.reason));
  }
}

TEST_F(ResultsTest, AHeartbeatsHardTimeOutHasNoBatchToRetry) {
  // Claimed for no channel, as a heartbeat's turn belongs to none; the entry's channel is left
  // unset for the same reason.
  auto agent = *h.pool.try_claim(std::nullopt);
  TaskMeta meta;
  meta.slot = agent.index;
  h.pool.in_flight.emplace(1, std::move(meta));
  // Set by hand so that the later check proves the flag was cleared, which for a heartbeat takes
  // the place of mark_complete.
  h.state.heartbeat_in_flight = true;
  EXPECT_FALSE(handle_prompt_result(
      h.state,
      PromptResult{std::move(agent), "turn-1", std::nullopt,
                   TurnOutcome::timed_out(TurnOutcome::Timeout::HardNotRecentlyActive), PromptSource::heartbeat()}));
  EXPECT_FALSE(h.state.heartbeat_in_flight);
  EXPECT_TRUE(h.state.circuits[0].respawn_pending);
  // The same outcome as in the dead-letter test, but with no batch to settle there is no suffix,
  // so the fallback text shows.
  EXPECT_EQ((*frames().back().payload)["error"], "Agent turn exceeded the maximum duration (600s) (no batch to retry)");
}

TEST_F(ResultsTest, NonRetryableAgentErrorsDropTheBatchAtOnce) {
  struct Case {
    std::int64_t code;
    std::string message;
    std::string notice;  // empty: an ordinary requeue
  };
  // The second row has the model-not-found code but not its text, so it falls through to the
  // authentication test, which ignores the code. The fourth differs from the third only in the
  // case of one letter and is requeued.
  const Case cases[] = {
      {-32002, "model not found: x", std::string(kModelNotFoundNotice)},
      {-32002, "upstream said API Error: 401", std::string(kAuthenticationNotice)},
      {-32000, "please Re-authenticate", std::string(kAuthenticationNotice)},
      {-32000, "please re-authenticate", ""},
      {-32002, "something else", ""},
  };
  for (const auto& c : cases) {
    submitted.clear();
    h.queue.drain_channel(c1);
    EXPECT_FALSE(handle_prompt_result(h.state, result_of(TurnOutcome::failed(AcpError::agent(c.code, c.message)), 2)));
    run();
    // Agent errors keep the process, so slot 0 is filled again after every row and the loop need
    // not refill it.
    EXPECT_TRUE(h.pool.slots[0]) << c.message;  // the pipe is intact
    if (c.notice.empty()) {
      EXPECT_TRUE(submitted.empty()) << c.message;
      EXPECT_EQ(h.queue.queued_len(c1), 2u) << c.message;
    } else {
      ASSERT_EQ(submitted.size(), 1u) << c.message;
      EXPECT_EQ(submitted[0].content, c.notice);
      EXPECT_EQ(h.queue.queued_len(c1), 0u) << c.message;
    }
    // The code is in the frame for all rows, whether the batch was given up or requeued.
    EXPECT_EQ((*frames().back().payload)["code"], c.code);
  }
}

TEST_F(ResultsTest, CancelledBatchesWaitWithTheirFramingAndRemovedChannelsDropThem) {
  auto r = result_of(TurnOutcome::cancelled(), 2);
  // An explicit false takes the place of the default true that settle_batch assumes when nothing
  // is set.
  r.batch->steer_framing = false;
  EXPECT_FALSE(handle_prompt_result(h.state, std::move(r)));
  EXPECT_EQ(h.queue.cancelled_len(c1), 2u);
  // Empties the cancelled list, so the second half starts with only its own two events.
  h.queue.drain_channel(c1);

  h.state.removed_channels.insert(c1);
  // Even a success drops its batch here, because the removed channel is tested before the outcome.
  auto removed = result_of(TurnOutcome::success(StopReason::EndTurn), 2);
  // Plants a session for c1, so that its absence from the returned agent shows the channel was
  // invalidated before the agent went back.
  removed.agent.sessions.channels[c1].session_id = "s";
  log::Capture logs;
  EXPECT_FALSE(handle_prompt_result(h.state, std::move(removed)));
  EXPECT_EQ(logs.find("dropping failed batch for removed channel").size(), 1u);
  EXPECT_FALSE(h.pool.slots[0]->sessions.has_channel_session(c1));
}

// The events a turn carried, settled by what the turn reports, over every
// way a turn can end: its batch [0, 1], a follow-up 2 offered to its prompt
// (taken into it, or not when the turn ended before prompting), events 3 to 5
// steered into its prompt (injected into it, refused or never answered), and
// event 6 waiting. Whatever is not delivered, or given up with its batch by
// the owner's cancel, comes back exactly once, in order, before the next
// dispatch of the channel.
TEST_F(ResultsTest, TheTurnsReportSettlesEveryEventItCarriedInOrder) {
  enum class End { Finished, Exited, Failed, TimedOut, CancelledMerged, OwnerCancelled, BeforePrompt };
  const End ends[] = {End::Finished,        End::Exited,         End::Failed,      End::TimedOut,
                      End::CancelledMerged, End::OwnerCancelled, End::BeforePrompt};
  // All at one time: the queue's own sort of a batch then keeps its order.
  const auto event = [this](int n) {
    platform::nostr::UnsignedEvent e;
    e.kind = 9;
    e.content = "message " + std::to_string(n);
    e.tags.push_back({"h", c1.to_string()});
    return *platform::nostr::sign(e, testing::test_key(7), 1'700'000'000);
  };
  // The fixed seed makes a failing round repeatable. The raw values are reduced with % because the
  // standard fixes the engine's output but not that of its distributions.
  std::mt19937 random(57);
  for (int round = 0; round < 300; ++round) {
    const End end = ends[random() % std::size(ends)];
    // A turn that ended before prompting has no steers; an owner's cancel may come on either side
    // of the prompt, so it draws; every other end has prompted.
    const bool prompted = end != End::BeforePrompt && (end != End::OwnerCancelled || random() % 2 == 0);
    const bool finished = end == End::Finished;
    enum class Steer { Delivered, Unfinished, NotTaken };
    std::vector<Steer> steers;
    for (int n = 3; n <= 5 && prompted; ++n) {
      // A steer that was taken shares the prompt's fate: Delivered if the prompt finished, else
      // Unfinished. Entry i of the list stands for event 3 + i.
      steers.push_back(random() % 2 == 0 ? Steer::NotTaken : finished ? Steer::Delivered : Steer::Unfinished);
    }
    SCOPED_TRACE("round " + std::to_string(round));

    // Each round starts from nothing, so leftovers of one cannot hide or cause a mismatch in the
    // next.
    h.pool.in_flight.clear();
    h.queue = EventQueue(config::DedupMode::Queue, h.clock);
    for (int n = 0; n < 2; ++n) h.queue.push(QueuedEvent{event(n), "t", h.clock.now(), c1});
    auto batch = h.queue.flush_next();
    ASSERT_TRUE(batch);
    TaskMeta meta;
    meta.channel = c1;
    meta.slot = 0;
    auto record = std::make_shared<CarriedEvents>(*batch, 48);
    // Taken out of the queue as ingress does, so each keeps its place.
    const auto carry = [&](int n) {
      const auto e = event(n);
      h.queue.push(QueuedEvent{e, "t", h.clock.now(), c1});
      auto taken = h.queue.take_event(c1, e.id);
      EXPECT_TRUE(taken);
      // Uses EXPECT and a fallback value because ASSERT returns from its function without a value,
      // which a lambda returning an event does not allow.
      return taken ? std::move(*taken) : QueuedEvent{};
    };
    ASSERT_EQ(record->offer(carry(2)), CarriedEvents::Offer::Joined);
    if (prompted) {
      // A follow-up the prompt took becomes part of the batch the turn reports. Without a prompt,
      // event 2 stays in the record alone and has to come back from there.
      for (auto& e : record->take_for_prompt()) batch->events.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < steers.size(); ++i) {
      auto e = carry(static_cast<int>(3 + i));
      // The id is copied first because the event is moved into the record on the next line.
      const std::string id = e.event.id;
      record->steer_sent(std::move(e));
      // Delivered and Unfinished steers get the same positive answer; only prompt_ended below
      // tells them apart.
      if (steers[i] != Steer::NotTaken) {
        record->steer_answered(id, true);
      } else if (random() % 2 == 0) {
        record->steer_answered(id, false);  // refused; else never answered
      }
    }
    record->prompt_ended(finished);
    meta.carried = record;
    // Queued after everything the turn carried, so it has to come out last whatever returns ahead
    // of it.
    h.queue.push(QueuedEvent{event(6), "t", h.clock.now(), c1});
    h.pool.in_flight.emplace(1, std::move(meta));

    TurnOutcome outcome = TurnOutcome::success(StopReason::EndTurn);
    // By default the batch goes back with the turn; the two cases that reset it are the finished
    // turn and the owner's cancel.
    std::optional<FlushBatch> back = std::move(batch);
    switch (end) {
      case End::Finished:
        back.reset();
        break;
      case End::Exited:
        outcome = TurnOutcome::exited();
        break;
      case End::Failed:
        outcome = TurnOutcome::failed(AcpError::agent(-32000, "overloaded"));
        break;
      case End::TimedOut:
        outcome = TurnOutcome::timed_out(TurnOutcome::Timeout::Idle);
        break;
      case End::CancelledMerged:
        outcome = TurnOutcome::cancelled();
        back->steer_framing = true;
        break;
      case End::OwnerCancelled:
        outcome = TurnOutcome::cancelled();
        // The outcome is the same as for a merged cancel. The missing batch is what tells the code
        // to give the prompt's events up and not to keep them for re-delivery.
        back.reset();
        break;
      case End::BeforePrompt:
        outcome = TurnOutcome::cancelled_before_prompt();
        break;
    }
    auto agent = *h.pool.try_claim(c1);
    (void)handle_prompt_result(h.state, PromptResult{std::move(agent), "turn-1", std::move(back), std::move(outcome),
                                                     PromptSource::for_channel(c1)});
    // Stops a pending replacement, so that the slot can be refilled by hand and the next round
    // finds an agent to claim.
    h.state.respawn_tasks.abort_all();
    run();
    if (!h.pool.slots[0]) h.pool.slots[0].emplace(idle_agent(0, "agent-0"));

    // What must come back: everything but the delivered and what the
    // owner's cancel gave up with the batch.
    std::vector<std::string> expected;
    // Worked out from the drawn fates alone, independently of the record. Finished with steers
    // Delivered, NotTaken, Delivered leaves 4 and 6. An owner's cancel after the prompt with
    // NotTaken, Unfinished, NotTaken leaves 3, 5 and 6. A turn that ended before prompting leaves
    // 0, 1, 2 and 6.
    for (int n = 0; n <= 6; ++n) {
      // Event 2 counts as part of the batch only if a prompt took it; otherwise it must return
      // even when the owner's cancel gives up 0 and 1.
      const bool in_batch = n < 2 || (n == 2 && prompted);
      const bool steer = n >= 3 && n <= 5;
      const Steer fate = steer && std::size_t(n - 3) < steers.size() ? steers[n - 3] : Steer::NotTaken;
      if (steer && std::size_t(n - 3) >= steers.size()) continue;  // never steered
      if (in_batch && (finished || end == End::OwnerCancelled)) continue;
      if (steer && fate == Steer::Delivered) continue;
      if (steer && fate == Steer::Unfinished && end == End::OwnerCancelled) continue;
      expected.push_back("message " + std::to_string(n));
    }
    EXPECT_FALSE(h.queue.is_in_flight(c1));
    h.clock.advance(std::chrono::seconds(400));  // past any back-off
    std::vector<std::string> next;
    if (auto again = h.queue.flush_next()) {
      // Cancelled events are read first because they are the older ones: after a merged cancel the
      // old batch is in this list, while event 6 is an ordinary event.
      for (const auto& e : again->cancelled_events) next.push_back(e.event.content);
      for (const auto& e : again->events) next.push_back(e.event.content);
      h.queue.mark_complete(c1);
    }
    EXPECT_EQ(next, expected);
    // One flush must have held everything; a second batch would mean an event came back twice or
    // was split off.
    EXPECT_FALSE(h.queue.flush_next());
  }
}

TEST_F(ResultsTest, ARefusedNoticeIsLoggedAsAFailure) {
  // The submission itself succeeds here; only the relay's answer says no. This separates a refusal
  // from a transport failure.
  answer = Json{{"event_id", "x"}, {"accepted", false}, {"message", "blocked: rate"}};
  log::Capture logs;
  (void)handle_prompt_result(h.state, result_of(TurnOutcome::timed_out(TurnOutcome::Timeout::HardNotRecentlyActive)));
  run();
  bool refused = false;
  // Only the prefix is compared, as the rest of the message comes from the relay's answer.
  for (const auto& rec : logs.records()) refused = refused || rec.message.starts_with("failure notice failed: ");
  EXPECT_TRUE(refused) << logs.text();
}

TEST_F(ResultsTest, TheLastAgentGoneUnderAnOpenCircuitEndsTheHarness) {
  // Leaves slot 0 as the only agent, and result_of is about to claim that one.
  h.pool.slots[1].reset();
  // The circuit stays open for 60 more seconds on a clock that does not move, so the respawn is
  // refused and no agent is left to come.
  h.state.circuits[0].open_until = h.clock.now() + std::chrono::seconds(60);
  // A protocol error counts as a transport failure, which leads to the respawn path; an agent
  // error would have put the agent back and kept the harness running.
  auto r = result_of(TurnOutcome::failed(AcpError::protocol("garbage")), 1);
  log::Capture logs;
  EXPECT_TRUE(handle_prompt_result(h.state, std::move(r)));
  EXPECT_EQ(logs.find("all agents dead — exiting").size(), 1u);
  // Only errors the agent itself answered with bring a code into the frame.
  EXPECT_FALSE(frames().back().payload->contains("code"));
}

}  // namespace
}  // namespace vorn::acp
