// What reaches a channel's turn while it runs, on the real turn task with an
// agent played over pipes, dispatched, fed by ingress and settled as the
// main loop does, then the next dispatch. A control signal before the prompt
// went to the agent (its session opening, the channel's context being read):
// the batch the agent never saw comes back, merged with the follow-up, into
// the session the turn opened; the owner's cancel ends the turn at once,
// whatever holds it up. A signal after the prompt was answered, or whose
// cancel finds it answered, stays a finished turn. A follow-up before the
// prompt goes out with it, in the same turn; one steered into the prompt is
// delivered only when the agent finishes that prompt, else it comes back in
// order, once.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/ingress/ingress.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/test_peer.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using testing::channel_uuid;
using namespace std::chrono_literals;

// What holds the first turn up while the signal arrives.
enum class HeldBy { SessionNew, ContextRead };

// One harness around an agent played over pipes; members are destroyed
// in reverse, so the agent's client goes before the peer that plays it.
struct EarlySignalRoad {
  // With `manual_time` the agent's deadlines run on the harness's manual
  // clock, which the test moves on.
  explicit EarlySignalRoad(asio::io_context& ctx, HeldBy held, bool manual_time = false) : held_by(held), h(ctx, 1) {
    AcpClientOptions options;
    if (manual_time) options.clock = &h.clock;
    OwnedAgent agent{peer.client(ctx, options)};
    agent.index = 0;
    agent.agent_name = "codex-acp";
    agent.protocol_generation = 2;
    h.pool.slots[0].emplace(std::move(agent));
    auto context = std::make_shared<PromptContext>(testing::test_key(1));
    context->turn_liveness = 0s;
    context->session.working_directory = "/work";
    if (manual_time) {
      context->clock = &h.clock;
      context->idle_timeout = 10s;
    }
    relay.clock = &h.clock;
    if (held == HeldBy::ContextRead) {
      // The channel's details read is the first relay read of a new session;
      // it goes unanswered until its limit passes on the manual clock.
      relay.query_script = {testing::ScriptedRelay::Reply::silence()};
      context->relay = relay.http();
      context->channel_info.emplace(std::map<Uuid, PromptChannelInfo>{}, *context->relay);
    }
    h.state.context = context;
    hold_session_new = held == HeldBy::SessionNew;
    peer.on("session/new", [this](const Json&) -> std::optional<testing::PipePeer::Reply> {
      if (hold_session_new.exchange(false)) return std::nullopt;  // answered late, by the test
      return testing::PipePeer::Reply{Json{{"sessionId", "s" + std::to_string(++sessions)}}, std::nullopt};
    });
    peer.answer("session/prompt", Json{{"stopReason", "end_turn"}});
  }

  HeldBy held_by;
  testing::PipePeer peer;
  testing::ScriptedRelay relay;
  testing::TestHarness h;
  Uuid c1 = channel_uuid(1);
  std::atomic<bool> hold_session_new{false};
  std::atomic<int> sessions{0};
};

class EarlySignalTest : public testing::TaskTest {
 protected:
  log::Capture logs{log::Level::debug};
  // Moved on while the context runs, when set: the relay reads' limits and
  // retries wait on it.
  platform::async::ManualClock* relay_clock = nullptr;

  // Runs the context in real time until `done` (the peer is a thread).
  template <class F>
  void run_until(F done, const char* what) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      if (relay_clock != nullptr) relay_clock->advance(50ms);
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done()) << what << "\n" << logs.text();
  }
  // Pushes event `n` of the channel as the relay branch does.
  static void queue_event(EarlySignalRoad& road, std::size_t n) {
    road.h.queue.push(QueuedEvent{testing::event_in(road.c1, n), "mention", road.h.clock.now(), road.c1});
  }
  // Event `n` of the channel, taken in as the relay branch does in the
  // default steer mode.
  void follow_up(EarlySignalRoad& road, std::size_t n) {
    auto e = testing::event_in(road.c1, n);
    std::string author = e.pubkey;
    auto queued = NormalListenerIngress{std::move(e), road.c1, std::move(author), "mention"}.push(road.h.queue,
                                                                                                  road.h.clock.now());
    std::move(queued).steer_or_interrupt(road.h.state.background, config::MultipleEventHandling::Steer, std::nullopt,
                                         road.h.pool, road.h.queue, acks.first);
    run();
  }
  // Hands the steer acknowledgements that came to the main loop's branch.
  std::size_t take_acks(EarlySignalRoad& road) {
    std::size_t n = 0;
    while (auto ack = acks.second.try_recv()) {
      handle_steer_ack(road.h.state, std::move(*ack));
      ++n;
    }
    return n;
  }
  std::pair<SteerAckSender, platform::async::Receiver<SteerAckEvent>> acks =
      platform::async::unbounded<SteerAckEvent>();
  // How a turn ended, before the main loop settles its result.
  struct Ended {
    TurnOutcome outcome;
    bool batch_back = false;
  };
  Ended settle(EarlySignalRoad& road) {
    std::optional<PromptResult> result;
    run_until(
        [&] {
          if (auto r = road.h.pool.result_rx_try_recv()) result.emplace(std::move(*r));
          return result.has_value();
        },
        "no prompt result");
    if (!result) std::abort();
    Ended ended{result->outcome, result->batch.has_value()};
    (void)handle_prompt_result(road.h.state, std::move(*result));
    return ended;
  }
  // Lets what the turns left running (reaction clean-ups) end while the
  // road's relay is still there.
  void finish_road(EarlySignalRoad& road) {
    road.h.pool.tasks.abort_all();
    road.h.state.respawn_tasks.abort_all();
    road.h.state.background.abort_all();
    for (int i = 0; i < 20; ++i) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(5));
    }
  }
};

// The text of the `n`th prompt the agent received.
std::string prompt_text(const testing::PipePeer& peer, std::size_t n) {
  auto prompts = peer.heard("session/prompt");
  if (prompts.size() <= n) return {};
  std::string text;
  for (const auto& block : prompts[n]["params"]["prompt"]) text += block["text"].get<std::string>();
  return text;
}

TEST_F(EarlySignalTest, ATurnStoppedBeforeItsPromptHandsItsEventsBackAndKeepsItsSession) {
  using SK = ControlSignal::Kind;
  struct Case {
    SK signal;
    HeldBy held;
    bool old_event_redelivered;  // a cancel drops the batch; the others merge it
    bool ends_at_once;           // a cancel does not wait for what holds the turn up
  };
  const Case cases[] = {
      {SK::Steer, HeldBy::SessionNew, true, false},      {SK::Interrupt, HeldBy::SessionNew, true, false},
      {SK::Cancel, HeldBy::SessionNew, false, true},     {SK::Steer, HeldBy::ContextRead, true, false},
      {SK::Interrupt, HeldBy::ContextRead, true, false}, {SK::Cancel, HeldBy::ContextRead, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(control_signal_mode(ControlSignal{c.signal}) +
                 (c.held == HeldBy::SessionNew ? " while session/new is pending" : " while the context read waits"));
    logs.clear();
    relay_clock = nullptr;
    EarlySignalRoad road(ctx, c.held);
    queue_event(road, 0);
    ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
    if (c.held == HeldBy::SessionNew) {
      run_until([&] { return road.peer.heard("session/new").size() == 1; }, "the session was never asked for");
    } else {
      run_until([&] { return !road.relay.queries.empty(); }, "the context was never read");
      EXPECT_TRUE(road.peer.heard("session/new").empty());
    }

    // The follow-up arrives while the turn sets up.
    queue_event(road, 1);
    ASSERT_TRUE(signal_in_flight_task(road.h.pool, road.c1, ControlSignal{c.signal}));
    run();

    // What held the turn lets go: before the turn ends, or (a cancel) after.
    const auto let_go = [&] {
      if (c.held == HeldBy::SessionNew) {
        const auto asked = road.peer.heard("session/new").at(0);
        road.peer.say(json::dump(Json{{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", {{"sessionId", "s0"}}}}));
      } else {
        relay_clock = &road.h.clock;
      }
    };
    if (!c.ends_at_once) let_go();
    auto first = settle(road);
    if (c.ends_at_once) let_go();
    EXPECT_EQ(first.outcome.kind, TurnOutcome::Kind::Cancelled) << logs.text();
    EXPECT_TRUE(first.outcome.before_prompt);
    EXPECT_TRUE(road.peer.heard("session/prompt").empty());  // the agent never saw the first batch
    EXPECT_TRUE(logs.find("control signal arrived but turn already completed — treating as success").empty());
    ASSERT_TRUE(road.h.pool.slots[0]);
    // The session saw no prompt and stays; a cancel that did not wait for it
    // has none.
    EXPECT_EQ(road.h.pool.slots[0]->sessions.has_channel_session(road.c1), !c.ends_at_once);
    EXPECT_EQ(first.batch_back, c.old_event_redelivered);

    // The agent's next prompt (a heartbeat here) does not inherit the
    // unsent prompt's request for a reply; a late session/new answer is read
    // and dropped on the way.
    dispatch_heartbeat(road.h.state);
    run_until([&] { return road.peer.heard("session/prompt").size() == 1; }, "no heartbeat prompt");
    EXPECT_FALSE(road.peer.heard("session/prompt").at(0)["params"].contains("requireReply"));
    (void)settle(road);
    if (c.ends_at_once && c.held == HeldBy::SessionNew) {
      EXPECT_EQ(logs.find("dropped the late answer to request 0, given up on earlier").size(), 1u) << logs.text();
    }

    // The next dispatch: the old event with the follow-up, as new events,
    // in the session the first turn opened.
    ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
    run_until([&] { return road.peer.heard("session/prompt").size() == 2; }, "no second channel turn");
    const std::string text = prompt_text(road.peer, 1);
    EXPECT_EQ(text.find("message 0") != std::string::npos, c.old_event_redelivered) << text;
    EXPECT_NE(text.find("message 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("<what-you-were-working-on>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<vorn-events count=\"2\">") != std::string::npos, c.old_event_redelivered) << text;
    // The channel's one session and the heartbeat's; a cancel that left
    // none costs the channel another.
    const std::size_t opened = c.ends_at_once && c.held == HeldBy::SessionNew ? 3 : 2;
    EXPECT_EQ(road.peer.heard("session/new").size(), opened);
    if (!c.ends_at_once) {
      EXPECT_EQ(road.peer.heard("session/prompt").at(1)["params"]["sessionId"],
                c.held == HeldBy::SessionNew ? "s0" : "s1");
    }
    auto second = settle(road);
    EXPECT_EQ(second.outcome.kind, TurnOutcome::Kind::Success);
    EXPECT_EQ(road.h.queue.queued_len(road.c1), 0u);
    EXPECT_FALSE(road.h.queue.is_in_flight(road.c1));
    finish_road(road);
  }
}

// A signal whose cancel finds that the agent had already finished the
// prompt (it answers end_turn): the turn is a finished one, its events are
// not asked again and its session stays.
TEST_F(EarlySignalTest, ACancelAnsweredWithEndTurnLeavesAFinishedTurn) {
  EarlySignalRoad road(ctx, HeldBy::SessionNew);
  road.hold_session_new = false;
  std::atomic<bool> hold_prompt{true};
  std::atomic<std::int64_t> held_id{-1};
  road.peer.on("session/prompt", [&](const Json& m) -> std::optional<testing::PipePeer::Reply> {
    if (hold_prompt.exchange(false)) {
      held_id = m["id"].get<std::int64_t>();
      return std::nullopt;
    }
    return testing::PipePeer::Reply{Json{{"stopReason", "end_turn"}}, std::nullopt};
  });
  // The agent was done: its answer crosses the cancel.
  road.peer.on_notification("session/cancel", [&](const Json&) {
    road.peer.say(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", held_id.load()}, {"result", {{"stopReason", "end_turn"}}}}));
  });
  queue_event(road, 0);
  ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
  run_until([&] { return held_id.load() >= 0; }, "no prompt");
  queue_event(road, 1);
  ASSERT_TRUE(signal_in_flight_task(road.h.pool, road.c1, ControlSignal{ControlSignal::Kind::Interrupt}));
  auto first = settle(road);
  EXPECT_EQ(first.outcome.kind, TurnOutcome::Kind::Success) << logs.text();
  EXPECT_FALSE(first.batch_back);
  EXPECT_EQ(road.peer.heard("session/cancel").size(), 1u);
  ASSERT_TRUE(road.h.pool.slots[0]);
  EXPECT_TRUE(road.h.pool.slots[0]->sessions.has_channel_session(road.c1));

  ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
  run_until([&] { return road.peer.heard("session/prompt").size() == 2; }, "no second turn");
  const std::string text = prompt_text(road.peer, 1);
  EXPECT_EQ(text.find("message 0"), std::string::npos) << text;  // answered already
  EXPECT_NE(text.find("message 1"), std::string::npos) << text;
  EXPECT_EQ(road.peer.heard("session/new").size(), 1u);
  (void)settle(road);
  finish_road(road);
}

// The response read and the signal come at the same wake: the response
// wins, the turn is a success and its session stays.
TEST_F(EarlySignalTest, ASignalAfterTheResponseWasReadLeavesAFinishedTurn) {
  EarlySignalRoad road(ctx, HeldBy::SessionNew);
  road.hold_session_new = false;
  queue_event(road, 0);
  ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
  const auto response_read = [&] {
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("← ") && r.message.find("stopReason") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 100000 && !response_read(); ++i) {
    ctx.restart();
    if (ctx.run_one_for(std::chrono::milliseconds(2)) == 0) continue;
  }
  ASSERT_TRUE(response_read()) << logs.text();
  (void)signal_in_flight_task(road.h.pool, road.c1, ControlSignal{ControlSignal::Kind::Interrupt});
  auto r = settle(road);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Success);
  EXPECT_FALSE(r.batch_back);
  ASSERT_TRUE(road.h.pool.slots[0]);
  EXPECT_TRUE(road.h.pool.slots[0]->sessions.has_channel_session(road.c1));
  EXPECT_EQ(road.peer.heard("session/prompt").size(), 1u);
  finish_road(road);
}

// How many prompts carried event `n`.
std::size_t prompts_with(const testing::PipePeer& peer, std::size_t n) {
  std::size_t count = 0;
  const std::string needle = "Content: message " + std::to_string(n) + "\n";
  for (std::size_t i = 0; i < peer.heard("session/prompt").size(); ++i) {
    if (prompt_text(peer, i).find(needle) != std::string::npos) ++count;
  }
  return count;
}

// Follow-ups that come while the turn sets up are only queued for it: the
// turn takes them when it writes its prompt, which carries them with its
// batch. The turn is neither ended nor restarted for them.
TEST_F(EarlySignalTest, FollowUpsDuringTheSetUpGoOutWithThePrompt) {
  for (const HeldBy held : {HeldBy::SessionNew, HeldBy::ContextRead}) {
    SCOPED_TRACE(held == HeldBy::SessionNew ? "while session/new is pending" : "while the context read waits");
    logs.clear();
    relay_clock = nullptr;
    EarlySignalRoad road(ctx, held);
    queue_event(road, 0);
    ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
    if (held == HeldBy::SessionNew) {
      run_until([&] { return road.peer.heard("session/new").size() == 1; }, "the session was never asked for");
    } else {
      run_until([&] { return !road.relay.queries.empty(); }, "the context was never read");
    }
    follow_up(road, 1);
    follow_up(road, 2);
    EXPECT_EQ(logs.find("follow-up reached the turn before its prompt — it goes out with that prompt").size(), 2u);
    EXPECT_EQ(road.h.queue.queued_len(road.c1), 0u);
    EXPECT_TRUE(road.h.pool.in_flight_for(road.c1)->control_tx.has_value());  // still the owner's

    if (held == HeldBy::SessionNew) {
      const auto asked = road.peer.heard("session/new").at(0);
      road.peer.say(json::dump(Json{{"jsonrpc", "2.0"}, {"id", asked["id"]}, {"result", {{"sessionId", "s0"}}}}));
    } else {
      relay_clock = &road.h.clock;
    }
    auto ended = settle(road);
    EXPECT_EQ(ended.outcome.kind, TurnOutcome::Kind::Success) << logs.text();
    ASSERT_EQ(road.peer.heard("session/prompt").size(), 1u);
    const std::string text = prompt_text(road.peer, 0);
    EXPECT_NE(text.find("<vorn-events count=\"3\">"), std::string::npos) << text;
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(prompts_with(road.peer, n), 1u) << n;
    EXPECT_EQ(road.peer.heard("session/new").size(), 1u);
    EXPECT_EQ(road.h.queue.queued_len(road.c1), 0u);
    EXPECT_TRUE(dispatch_pending(road.h.state).empty());  // nothing left to answer
    finish_road(road);
  }
}

// An event steered into a turn is delivered only when the agent finishes
// the prompt it went into; otherwise it comes back once, in order, before
// the channel's next turn, whenever its acknowledgement comes.
TEST_F(EarlySignalTest, ASteerCountsOnlyWhenItsPromptIsFinished) {
  enum class Then { AgentCrashes, PromptEndsBeforeTheSecondSteerIsAnswered };
  for (const Then then : {Then::AgentCrashes, Then::PromptEndsBeforeTheSecondSteerIsAnswered}) {
    SCOPED_TRACE(then == Then::AgentCrashes ? "the agent crashes" : "the prompt ends first");
    logs.clear();
    acks = platform::async::unbounded<SteerAckEvent>();  // none of the last road's come in
    EarlySignalRoad road(ctx, HeldBy::SessionNew);
    road.hold_session_new = false;
    road.peer.answer("initialize", Json{{"_meta", {{"steering", {{"supported", true}}}}}});
    ASSERT_TRUE(finish(start(road.h.pool.slots[0]->client.initialize())).has_value());
    std::atomic<std::int64_t> prompt_id{-1};
    std::atomic<int> prompts{0};
    road.peer.on("session/prompt", [&](const Json& m) -> std::optional<testing::PipePeer::Reply> {
      if (prompts++ > 0) return testing::PipePeer::Reply{Json{{"stopReason", "end_turn"}}, std::nullopt};
      prompt_id = m["id"].get<std::int64_t>();
      return std::nullopt;  // the first prompt runs until the test ends it
    });
    // The first steer is taken in at once; the second is answered late.
    std::atomic<int> steers{0};
    std::atomic<std::int64_t> late_id{-1};
    road.peer.on("_session/steering", [&](const Json& m) -> std::optional<testing::PipePeer::Reply> {
      if (steers++ == 0) return testing::PipePeer::Reply{Json{{"outcome", "injected"}}, std::nullopt};
      late_id = m["id"].get<std::int64_t>();
      return std::nullopt;
    });

    queue_event(road, 0);
    ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
    run_until([&] { return prompt_id.load() >= 0; }, "no prompt");
    follow_up(road, 1);
    std::size_t acked = 0;
    run_until([&] { return (acked += take_acks(road)) == 1; }, "the first steer was not acknowledged");
    follow_up(road, 2);
    run_until([&] { return late_id.load() >= 0; }, "the second steer was not sent");
    if (then == Then::AgentCrashes) {
      road.peer.hang_up();
    } else {
      road.peer.say(
          json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompt_id.load()}, {"result", {{"stopReason", "end_turn"}}}}));
    }
    auto ended = settle(road);
    follow_up(road, 3);
    if (then == Then::AgentCrashes) {
      // Nothing was finished: the batch, both steered events and the one
      // that came after them, in order, once.
      EXPECT_EQ(ended.outcome.kind, TurnOutcome::Kind::Exited) << logs.text();
      road.h.state.respawn_tasks.abort_all();
      road.h.clock.advance(std::chrono::seconds(400));
      auto again = road.h.queue.flush_next();
      ASSERT_TRUE(again);
      std::vector<std::string> contents;
      for (const auto& e : again->events) contents.push_back(e.event.content);
      EXPECT_EQ(contents, (std::vector<std::string>{"message 0", "message 1", "message 2", "message 3"}));
    } else {
      // Message 1 went into the finished prompt; message 2's steer was not
      // answered in time: it goes out with message 3, before the late
      // acknowledgement is read.
      EXPECT_EQ(ended.outcome.kind, TurnOutcome::Kind::Success) << logs.text();
      ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
      road.peer.say(
          json::dump(Json{{"jsonrpc", "2.0"}, {"id", late_id.load()}, {"result", {{"outcome", "injected"}}}}));
      run_until([&] { return road.peer.heard("session/prompt").size() == 2; }, "no second turn");
      (void)settle(road);
      (void)take_acks(road);
      EXPECT_TRUE(dispatch_pending(road.h.state).empty());
      EXPECT_EQ(prompts_with(road.peer, 0), 1u);
      EXPECT_EQ(prompts_with(road.peer, 1), 0u);  // it went in as a steer, and only then
      EXPECT_EQ(prompts_with(road.peer, 2), 1u);
      EXPECT_EQ(prompts_with(road.peer, 3), 1u);
      EXPECT_NE(prompt_text(road.peer, 1).find("<vorn-events count=\"2\">"), std::string::npos);
      EXPECT_EQ(road.h.queue.queued_len(road.c1), 0u);
    }
    finish_road(road);
  }
}

// After an idle time-out, an agent that answers end_turn while the cancel
// drains has finished the prompt: its batch is not asked again.
TEST_F(EarlySignalTest, AnIdleTurnAnsweredDuringTheCancelIsFinished) {
  EarlySignalRoad road(ctx, HeldBy::SessionNew, true);
  road.hold_session_new = false;
  std::atomic<std::int64_t> prompt_id{-1};
  road.peer.on("session/prompt", [&](const Json& m) -> std::optional<testing::PipePeer::Reply> {
    prompt_id = m["id"].get<std::int64_t>();
    return std::nullopt;
  });
  road.peer.on_notification("session/cancel", [&](const Json&) {
    road.peer.say(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompt_id.load()}, {"result", {{"stopReason", "end_turn"}}}}));
  });
  queue_event(road, 0);
  ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
  // The agent stays silent until the harness cancels: the time-out comes
  // however late the client starts its wait.
  run_until(
      [&] {
        if (!road.peer.heard("session/cancel").empty()) return true;
        if (prompt_id.load() >= 0) road.h.clock.advance(1s);
        return false;
      },
      "no cancel after the idle time-out");
  auto ended = settle(road);
  EXPECT_EQ(road.peer.heard("session/cancel").size(), 1u);
  EXPECT_EQ(ended.outcome.kind, TurnOutcome::Kind::Success) << logs.text();
  EXPECT_FALSE(ended.batch_back);
  EXPECT_TRUE(logs.find("requeueing failed batch with backoff").empty());
  EXPECT_EQ(road.h.queue.queued_len(road.c1), 0u);
  EXPECT_TRUE(road.h.pool.slots[0]);
  road.h.clock.advance(std::chrono::seconds(400));
  EXPECT_TRUE(dispatch_pending(road.h.state).empty());
  finish_road(road);
}

}  // namespace
}  // namespace vorn::acp
