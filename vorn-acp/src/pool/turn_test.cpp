// The turn task against an agent played over pipes: sessions created,
// reused and rotated; prompt results; control signals and what happens to
// the batch; the frames of a turn; handing the agent back.
#include "vorn-acp/src/pool/turn.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/process.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"
#include "vorn-acp/src/pool/test_peer.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using testing::channel_uuid;

// Wraps a task without a result so that it yields true when it ends: start and finish then have a
// value to hold and hand over, the Slot<bool> that start_turn returns.
async::awaitable<bool> to_end(async::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// There is one agent, and it moves: a turn takes it out of the fixture and its PromptResult brings
// it back. A test that runs another turn must first put r.agent back into `agent`, which also
// carries over the sessions made so far.
class TurnTest : public testing::TaskTest {
 protected:
  testing::PipePeer peer;
  // Empty from the start of a turn until the test stores the returned agent here again.
  std::optional<OwnedAgent> agent;
  std::shared_ptr<PromptContext> context = std::make_shared<PromptContext>(testing::test_key(1));
  ObserverHandle observer = ObserverHandle::in_process();
  // The turns of a test all send into this one channel. A turn's result is read with try_recv
  // after its task has ended, so nothing waits here.
  std::pair<async::UnboundedSender<PromptResult>, async::Receiver<PromptResult>> results =
      async::unbounded<PromptResult>();
  Uuid c1 = channel_uuid(1);
  // Counts over the whole test, not per turn, so an id tells which "session/new" made the session:
  // "s1" for the first, "s2" for the next.
  int sessions = 0;

  // SetUp calls this rather than a constructor, so a derived fixture's override is the one that
  // runs, and it may point at members of that fixture.
  virtual AcpClientOptions client_options() { return {}; }

  void SetUp() override {
    agent.emplace(OwnedAgent{peer.client(ctx, client_options())});
    agent->agent_name = "codex-acp";
    agent->protocol_generation = 2;
    agent->client.set_observer(observer, 0);
    context->session.working_directory = "/work";
    context->turn_liveness = std::chrono::seconds(0);
    peer.on("session/new", [this](const Json&) {
      return testing::PipePeer::Reply{Json{{"sessionId", "s" + std::to_string(++sessions)}}, std::nullopt};
    });
  }
  // The agent and the receiver are dropped before run(), so that whatever their going leaves to do
  // on the context is done while the peer is still up. The peer is stopped last.
  void TearDown() override {
    agent.reset();
    results.second = {};
    run();
    peer.stop();
  }
  // Builds a batch of `n` events in channel c1, numbered from 0. They count as different events:
  // batch(2) leaves two delivered ids in the session.
  FlushBatch batch(std::size_t n = 1) {
    FlushBatch b;
    b.channel_id = c1;
    for (std::size_t i = 0; i < n; ++i) b.events.push_back(BatchEvent{testing::event_in(c1, i), "mention", {}});
    return b;
  }
  // Sets the answer for the prompts from now on. A later call replaces the earlier one, which lets
  // a test change the stop reason between two turns.
  void answer_prompts(std::string stop_reason) { peer.answer("session/prompt", Json{{"stopReason", stop_reason}}); }
  // Runs one turn to its result.
  PromptResult turn(std::optional<FlushBatch> b, std::optional<async::OneShotReceiver<ControlSignal>> control = {},
                    std::optional<std::string> prompt_text = std::nullopt) {
    TurnTask task{std::move(*agent), std::move(b),  std::move(prompt_text), "turn-1",
                  context,           results.first, std::move(control)};
    // Moving out of an optional leaves it engaged with a moved-from agent. The reset makes it
    // truly empty, so the turn is the only owner.
    agent.reset();
    auto done = start(to_end(run_prompt_task(std::move(task))));
    (void)finish(done);
    // The turn has to send its result before its task ends, so a missing result is a failure and
    // not a reason to wait.
    auto r = results.second.try_recv();
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // The turn's own frames, without the client's wire and settings frames.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& f : observer.snapshot()) {
      if (f.kind != "acp_write" && f.kind != "acp_read" && f.kind != "session_config_captured") out.push_back(f.kind);
    }
    return out;
  }
  // The observer keeps the frames of the whole test, so the index counts over turns: at(0) is the
  // first turn's frame of this kind, at(1) the second's.
  std::vector<ObserverEvent> frames(std::string_view kind) {
    std::vector<ObserverEvent> out;
    for (auto& f : observer.snapshot()) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }
};

// The plain path, end to end: one new session, one prompt for both events, and a success that
// hands back no batch because its events are delivered. The second half runs another turn with the
// returned agent to show that the session stays in it.
TEST_F(TurnTest, AChannelTurnCreatesItsSessionPromptsAndHandsTheAgentBack) {
  answer_prompts("end_turn");
  log::Capture logs;
  auto r = turn(batch(2));
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Success);
  EXPECT_FALSE(r.batch);
  EXPECT_EQ(r.source, PromptSource::for_channel(c1));
  EXPECT_EQ(r.agent.sessions.channels.at(c1).session_id, "s1");
  EXPECT_EQ(r.agent.sessions.channels.at(c1).delivered->event_ids.size(), 2u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"turn_started", "session_resolved", "prompt_context_delivery",
                                               "turn_completed"}));
  auto started = frames("turn_started").at(0);
  EXPECT_EQ((*started.payload)["source"], "channel");
  EXPECT_EQ((*started.payload)["triggeringEventIds"].size(), 2u);
  EXPECT_EQ(logs.find("created session s1 for channel " + c1.to_string()).size(), 1u);
  EXPECT_EQ(logs.find("turn complete for channel " + c1.to_string() + ": end_turn").size(), 1u);
  auto prompt = peer.heard("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(prompt[0]["params"]["requireReply"], true);  // no channel details: treated as a DM

  // The next turn reuses the session.
  agent.emplace(std::move(r.agent));
  auto again = turn(batch(1));
  // heard() also adds up over the test: still one "session/new" after two turns means that the
  // second turn made none.
  EXPECT_EQ(peer.heard("session/new").size(), 1u);
  EXPECT_EQ((*frames("session_resolved").at(1).payload)["isNewSession"], false);
  (void)again;
}

// Each of the three turns differs in one cause: the turn limit, the stop reason "max_tokens", then
// "refusal", which ends the turn but keeps the session.
TEST_F(TurnTest, RotationAfterTheConfiguredTurnsAndAfterMaxTokens) {
  // With a limit of 1 the first finished turn already reaches it, so the session is gone when the
  // agent comes back.
  context->max_turns_per_session = 1;
  answer_prompts("end_turn");
  log::Capture logs;
  auto r = turn(batch());
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_EQ(logs.find("rotating session for Channel(" + c1.to_string() + ") after EndTurn").size(), 1u);

  // Zero switches the limit off, as the refusal below shows by keeping its session. The drop after
  // "max_tokens" is therefore due to the stop reason alone.
  context->max_turns_per_session = 0;
  agent.emplace(std::move(r.agent));
  answer_prompts("max_tokens");
  r = turn(batch());
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  agent.emplace(std::move(r.agent));
  answer_prompts("refusal");
  r = turn(batch());
  EXPECT_TRUE(r.agent.sessions.has_channel_session(c1));
  EXPECT_EQ(logs.find("turn refused for channel " + c1.to_string()).size(), 1u);
}

// Two separate decisions are checked: the kind of error decides about the session, and the dedup
// mode decides about the batch.
TEST_F(TurnTest, PromptErrorsKeepOrDropTheSessionAndHandTheBatchBackPerDedup) {
  peer.fail("session/prompt", -32000, "agent trouble");
  auto r = turn(batch());
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Error);
  EXPECT_EQ(r.outcome.error.kind, AcpError::Kind::Agent);
  EXPECT_TRUE(r.agent.sessions.has_channel_session(c1));  // an agent's answer keeps it
  ASSERT_TRUE(r.batch);

  context->dedup_queue = false;
  agent.emplace(std::move(r.agent));
  // A reply that arrives but carries a stop reason the client doesn't know is a protocol error,
  // not an agent error, and that costs the channel its session.
  peer.answer("session/prompt", Json{{"stopReason", "no-such-reason"}});
  r = turn(batch());
  EXPECT_EQ(r.outcome.error.kind, AcpError::Kind::Protocol);
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_FALSE(r.batch);
}

// Runs one turn per signal on the same agent, each signalled while its prompt is open. The outcome
// is Cancelled each time; what differs is whether the batch comes back and with which
// steer_framing.
TEST_F(TurnTest, ControlSignalsCancelTheRunningPromptAndDecideTheBatch) {
  struct Case {
    ControlSignal::Kind signal;
    bool dedup_queue;
    // Two questions in one field: without a value no batch may come back; with one, the batch must
    // come back with its steer_framing equal to that value.
    std::optional<bool> handed_back_framing;  // none: no batch
  };
  // Cancel discards the batch even in queue mode, while the same Interrupt appears twice to show
  // that it keeps its batch only in queue mode. Only Steer sets the framing to true.
  const Case cases[] = {
      {ControlSignal::Kind::Cancel, true, std::nullopt}, {ControlSignal::Kind::Rotate, true, false},
      {ControlSignal::Kind::Steer, true, true},          {ControlSignal::Kind::Interrupt, true, false},
      {ControlSignal::Kind::SwitchModel, true, false},   {ControlSignal::Kind::Interrupt, false, std::nullopt},
  };
  // The agent answers a prompt only once it is cancelled.
  peer.on("session/prompt", [](const Json&) { return std::optional<testing::PipePeer::Reply>(); });
  // Plays an agent that obeys the cancel by answering the open prompt with "cancelled". The last
  // prompt heard is the open one, as those of earlier cases have been answered.
  peer.on_notification("session/cancel", [this](const Json&) {
    auto prompts = peer.heard("session/prompt");
    peer.say(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompts.back()["id"]}, {"result", {{"stopReason", "cancelled"}}}}));
  });
  for (const auto& c : cases) {
    context->dedup_queue = c.dedup_queue;
    auto [tx, rx] = async::oneshot<ControlSignal>();
    TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::move(rx)};
    agent.reset();
    auto done = start(to_end(run_prompt_task(std::move(task))));
    // Waits up to 400 times 5 ms for this case's prompt. Prompts of earlier cases still count, so
    // the case at index 2 needs more than 2, that is its own third prompt. Without this wait the
    // signal could arrive during set-up, where the prompt is never written and no cancel would be
    // heard.
    for (int i = 0; i < 400 && peer.heard("session/prompt").size() <= static_cast<std::size_t>(&c - cases); ++i) {
      // An asio context that has run out of work stays stopped, and run_for would return at once.
      // The restart lets each round really run.
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(tx.send(ControlSignal{c.signal, "m2", std::nullopt}));
    (void)finish(done);
    auto r = results.second.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Cancelled) << static_cast<int>(c.signal);
    EXPECT_FALSE(r->agent.sessions.has_channel_session(c1));  // every signal drops the session
    EXPECT_EQ(r->batch.has_value(), c.handed_back_framing.has_value()) << static_cast<int>(c.signal);
    if (r->batch && c.handed_back_framing) {
      EXPECT_EQ(r->batch->steer_framing, *c.handed_back_framing);
    }
    agent.emplace(std::move(r->agent));
  }
  EXPECT_EQ(peer.heard("session/cancel").size(), std::size(cases));
}

TEST_F(TurnTest, ADroppedControlSenderCancelsLikeCancel) {
  peer.on("session/prompt", [](const Json&) { return std::optional<testing::PipePeer::Reply>(); });
  peer.on_notification("session/cancel", [this](const Json&) {
    auto prompts = peer.heard("session/prompt");
    peer.say(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompts.back()["id"]}, {"result", {{"stopReason", "cancelled"}}}}));
  });
  auto [tx, rx] = async::oneshot<ControlSignal>();
  TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::move(rx)};
  agent.reset();
  auto done = start(to_end(run_prompt_task(std::move(task))));
  for (int i = 0; i < 400 && peer.heard("session/prompt").empty(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  // Destroys the sending half without a signal. The turn must treat this as Cancel: the prompt is
  // cancelled and the batch is not handed back, although queue mode would allow it for other
  // signals.
  tx = {};
  (void)finish(done);
  auto r = results.second.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Cancelled);
  EXPECT_FALSE(r->batch);
}

TEST_F(TurnTest, AHeartbeatTurnUsesItsOwnSessionAndNoChannelContext) {
  answer_prompts("end_turn");
  // Set on purpose, so that the single prompt counted below proves that a heartbeat turn leaves
  // the initial message out.
  context->initial_message = "hello";  // channel sessions only
  // No batch but a prompt text is what makes the turn a heartbeat.
  auto r = turn(std::nullopt, std::nullopt, builtin_heartbeat_prompt("2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(r.source, PromptSource::heartbeat());
  EXPECT_EQ(r.agent.sessions.heartbeat_session, "s1");
  EXPECT_EQ((*frames("turn_started").at(0).payload)["source"], "heartbeat");
  EXPECT_TRUE((*frames("turn_started").at(0).payload)["triggeringEventIds"].empty());
  auto prompt = peer.heard("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_FALSE(prompt[0]["params"].contains("requireReply"));
  // 28 characters are the 19 of the heading, the line break, the 6 of "Time: " and the first two
  // digits of the year, so the check covers where the given time is placed.
  EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"].get<std::string>().substr(0, 28), "[System: Heartbeat]\nTime: 20");
}

// Both prompts get the same answer, so the order is checked by content: "hello" has to be the
// first of the two, ahead of the batch's own prompt.
TEST_F(TurnTest, ANewChannelSessionGetsTheInitialMessageFirst) {
  context->initial_message = "hello";
  answer_prompts("end_turn");
  log::Capture logs;
  auto r = turn(batch());
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Success);
  EXPECT_EQ(peer.heard("session/prompt").size(), 2u);
  EXPECT_EQ(peer.heard("session/prompt")[0]["params"]["prompt"][0]["text"], "hello");
  EXPECT_EQ(logs.find("initial_message complete for channel " + c1.to_string() + ": EndTurn").size(), 1u);
}

// A turn with nothing to prompt still has to send a result, since that result is the only way back
// for the agent it was given.
TEST_F(TurnTest, WithoutBatchOrPromptTheAgentComesBackAtOnce) {
  auto r = turn(std::nullopt);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Error);
  EXPECT_EQ(r.outcome.error.message(), "Protocol error: no batch and no prompt_text");
}

TEST_F(TurnTest, AResultNobodyReadsTakesTheAgentWithIt) {
  // A real agent process, with a grandchild in its group, so that its going
  // can be seen.
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-turn-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pid_file = dir / "grandchild.pid";
  // The scripted prompt starts a grandchild that has its pid written to the file. That file is
  // both the proof that the prompt ran and the way to find the process later.
  const std::string script = R"({"prompts":[{"steps":[{"grandchild":{"pidFile":")" + pid_file.string() + R"("}}]}]})";
  auto client = vorn::platform::async::block_on(
      ctx,
      AcpClient::spawn(ctx.get_executor(), "node",
                       {std::string(VORN_SOURCE_DIR) + "/testing/agent/main.mjs", "--script-json", script}, {}, false));
  ASSERT_TRUE(client) << client.error().message();
  // Read before the client is moved into the agent below, since afterwards `client` no longer
  // holds the process.
  const pid_t agent_pid = client->child()->pid();
  agent.emplace(OwnedAgent{std::move(*client)});
  auto initialized = finish(start(agent->client.initialize()));
  ASSERT_TRUE(initialized) << initialized.error().message();

  // With the receiver gone before the turn starts, the result cannot be delivered. The agent
  // inside it is then destroyed with it, which is the case under test.
  results.second = {};
  TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::nullopt};
  agent.reset();
  auto done = start(to_end(run_prompt_task(std::move(task))));
  EXPECT_TRUE(finish(done));  // ends instead of blocking
  // Stays 0 when the file is missing, so the check below fails instead of comparing garbage.
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  EXPECT_GT(grandchild, 0) << "the prompt ran";
  // The dropped result killed the agent's group and reaps the agent.
  EXPECT_TRUE(platform::testing::reaped_within(agent_pid));
  EXPECT_TRUE(platform::testing::gone_within(grandchild));
  // Clean-up for a failed run only. The test for a positive pid matters: kill with pid 0 would
  // signal the test's own process group.
  if (grandchild > 0 && !platform::testing::process_gone(grandchild)) ::kill(grandchild, SIGKILL);
  std::filesystem::remove_all(dir);
}

// The turn's limits on a manual clock: the agent is played over real pipes,
// and time moves only when the test moves it, once the client waits on the
// deadline it is about.
class TurnTimeoutTest : public TurnTest {
 protected:
  // Shared by pointer with the client and the prompt context. A derived fixture's members go
  // before those of its base, so it matters that TearDown has already dropped the agent by then.
  async::ManualClock clock;
  std::size_t agent_prompts = 0;  // "session/prompt" requests seen before this turn

  AcpClientOptions client_options() override {
    AcpClientOptions o;
    o.clock = &clock;
    return o;
  }
  void SetUp() override {
    TurnTest::SetUp();
    // The client got the same clock through client_options(). Both must use it, or one advance
    // would not move all the deadlines of a turn.
    context->clock = &clock;
    // Shorter than the cap, so a silent agent runs into the idle limit first, at 30 s. Tests about
    // the cap raise this limit out of the way.
    context->idle_timeout = std::chrono::seconds(30);
    context->max_turn_duration = std::chrono::seconds(100);
    // Prompts stay unanswered unless a case says otherwise.
    peer.on("session/prompt", [](const Json&) { return std::optional<testing::PipePeer::Reply>(); });
  }
  // Runs the context in real time (pipes and the peer's thread) until `done`.
  template <class F>
  void run_until(F done, const char* what) {
    for (int i = 0; i < 5000 && !done(); ++i) {  // at least 10 s: the peer is a thread on a busy machine
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(2));
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(done()) << what;
  }
  // Only starts the turn. The caller drives it with the wait functions and the clock, then
  // collects it with result().
  testing::Slot<bool> start_turn(std::optional<FlushBatch> b,
                                 std::optional<async::OneShotReceiver<ControlSignal>> control = {}) {
    TurnTask task{std::move(*agent), std::move(b), std::nullopt, "turn-1", context, results.first, std::move(control)};
    agent.reset();
    return start(to_end(run_prompt_task(std::move(task))));
  }
  // Runs until the client has written its `n`th `method` and waits on an
  // alarm `deadline` from now.
  void wait_for(const std::string& method, std::size_t n, std::chrono::seconds deadline) {
    // The manual clock stands still while the context runs, so the expected alarm is exact: with a
    // limit of 30 s it is this instant plus 30 s.
    const auto sent = clock.now();
    // Hearing the request is not enough. If the clock moved before the client had set its alarm,
    // the deadline would start from the later time and the advance would not reach it. As
    // next_alarm() gives the nearest alarm, `deadline` must be the shortest limit in force.
    run_until([&] { return peer.heard(method).size() >= n && clock.next_alarm() == sent + deadline; },
              "the client never waited on its deadline");
  }
  // `n` counts the prompts since the start of the test: the second turn of a test waits for 2, or
  // for more if initial messages were sent.
  void wait_for_prompt(std::size_t n, std::chrono::seconds deadline) { wait_for("session/prompt", n, deadline); }
  // A turn of one event whose `n`th prompt runs into `limit`.
  PromptResult turn_past(std::chrono::seconds limit, std::size_t n = 1);
  PromptResult result(const testing::Slot<bool>& done) {
    (void)finish(done);
    auto r = results.second.try_recv();
    if (!r) {
      // An ASSERT cannot be used in a function that returns a value, and there is no PromptResult
      // to make up, so the failure is recorded and the run aborted.
      ADD_FAILURE() << "no prompt result";
      std::abort();
    }
    return std::move(*r);
  }
  // Answers the open prompt with a stop reason.
  void answer_open_prompt(std::string stop_reason) {
    auto prompts = peer.heard("session/prompt");
    peer.say(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompts.back()["id"]}, {"result", {{"stopReason", stop_reason}}}}));
  }
};

PromptResult TurnTimeoutTest::turn_past(std::chrono::seconds limit, std::size_t n) {
  auto done = start_turn(batch());
  wait_for_prompt(n, limit);
  clock.advance(limit);
  return result(done);
}

TEST_F(TurnTimeoutTest, AnIdleTurnIsCancelledAndKeepsItsSessionWhenTheCancelDrains) {
  peer.on_notification("session/cancel", [this](const Json&) { answer_open_prompt("cancelled"); });
  log::Capture logs;
  // The second round runs on the agent of the first, so it also shows that the session outlives an
  // idle timeout whose cancel was answered.
  for (const bool dedup_queue : {true, false}) {
    context->dedup_queue = dedup_queue;
    auto done = start_turn(batch(2));
    wait_for_prompt(dedup_queue ? 1 : 2, context->idle_timeout);
    // Brackets the limit: at 29 s, with the context run, no further cancel may have been heard;
    // the one second added below has to bring it.
    clock.advance(context->idle_timeout - std::chrono::seconds(1));
    run();
    EXPECT_TRUE(peer.heard("session/cancel").size() < (dedup_queue ? 1u : 2u)) << "cancelled before the limit";
    clock.advance(std::chrono::seconds(1));
    auto r = result(done);
    EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::TimedOut);
    EXPECT_EQ(r.outcome.label(), "idle_timeout");
    EXPECT_EQ(r.outcome.timeout, TurnOutcome::Timeout::Idle);
    EXPECT_TRUE(r.agent.sessions.has_channel_session(c1));  // a clean cancel keeps it
    EXPECT_EQ(r.batch.has_value(), dedup_queue);
    if (r.batch) {
      EXPECT_EQ(r.batch->events.size(), 2u);
    }
    agent.emplace(std::move(r.agent));
  }
  auto cancels = peer.heard("session/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0]["params"]["sessionId"], "s1");
  EXPECT_EQ(peer.heard("session/new").size(), 1u);  // the second turn reused the session
  EXPECT_EQ(logs.find("idle timeout (30s) — cancelling session s1").size(), 2u);
  EXPECT_EQ(logs.find("turn cancelled for channel " + c1.to_string()).size(), 2u);
}

TEST_F(TurnTimeoutTest, AnIdleTurnWhoseCancelNeverDrainsDropsTheSession) {
  log::Capture logs;
  auto done = start_turn(batch());
  wait_for_prompt(1, context->idle_timeout);
  clock.advance(context->idle_timeout);
  // The cancel waits for the agent to go quiet for the cancel's own idle
  // limit; the agent never answers.
  wait_for("session/cancel", 1, std::chrono::seconds(30));
  // The second 30 s belong to the cancel, counted from when it was sent, so this turn ends 60 s
  // after its prompt.
  clock.advance(std::chrono::seconds(30));
  auto r = result(done);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::TimedOut);
  EXPECT_EQ(r.outcome.timeout, TurnOutcome::Timeout::Idle);
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_TRUE(r.batch);
  // Only the start and end of the message are fixed, as the error's own text stands between them,
  // so the records are searched by hand.
  bool logged = false;
  for (const auto& rec : logs.records()) {
    logged = logged || (rec.message.starts_with("cancel_with_cleanup error: ") &&
                        rec.message.ends_with(" — invalidating session"));
  }
  EXPECT_TRUE(logged) << logs.text();
}

TEST_F(TurnTimeoutTest, AnAgentThatExitsWhileCancellingAnIdleTurnLosesEverySession) {
  peer.on_notification("session/cancel", [this](const Json&) { peer.hang_up(); });
  // A session of another channel, put there to tell "every session goes" from "the turn's own
  // session goes". An agent that has exited has none left.
  agent->sessions.channels[channel_uuid(2)].session_id = "other";
  log::Capture logs;
  auto r = turn_past(context->idle_timeout);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Exited);
  EXPECT_TRUE(r.agent.sessions.channels.empty());
  EXPECT_TRUE(r.batch);
  EXPECT_EQ(logs.find("agent 0 exited during cancel_with_cleanup").size(), 1u);
}

TEST_F(TurnTimeoutTest, TheHardCapEndsTheTurnWithoutACancelAndTellsWhetherTheAgentWasRecentlyActive) {
  struct Case {
    std::chrono::seconds silence;
    TurnOutcome::Timeout timeout;
    std::string log;
  };
  // The two cases sit on either side of the boundary: a silence of 59 s still counts as recently
  // active, one of 60 s no longer does.
  const Case cases[] = {
      {std::chrono::seconds(59), TurnOutcome::Timeout::HardRecentlyActive,
       "hard timeout (100s cap, silence 59s, recently_active=true) — agent process is unrecoverable, invalidating all "
       "sessions"},
      {std::chrono::seconds(60), TurnOutcome::Timeout::HardNotRecentlyActive,
       "hard timeout (100s cap, silence 60s, recently_active=false) — agent process is unrecoverable, invalidating all "
       "sessions"},
  };
  context->idle_timeout = std::chrono::seconds(1000);  // the cap comes first
  for (const auto& c : cases) {
    agent->sessions.channels[channel_uuid(2)].session_id = "other";
    log::Capture logs;
    // Serves as prompt count and session number at once. The first case loses all its sessions, so
    // the second creates "s2" and its update has to name that one.
    const std::size_t n = static_cast<std::size_t>(&c - cases) + 1;
    auto done = start_turn(batch());
    wait_for_prompt(n, context->max_turn_duration);
    // The agent speaks once, `silence` before the cap.
    clock.advance(context->max_turn_duration - c.silence);
    peer.say(json::dump(Json{{"jsonrpc", "2.0"},
                             {"method", "session/update"},
                             {"params",
                              {{"sessionId", "s" + std::to_string(n)},
                               {"update",
                                {{"sessionUpdate", "agent_message_chunk"},
                                 {"content", {{"type", "text"}, {"text", "working " + std::to_string(n)}}}}}}}}));
    // The update has to be read before the clock moves again, or the activity would be dated too
    // late. In the first case it is read at 41 s, and the 59 s added next make up the 100 s of the
    // cap.
    run_until([&] { return !logs.find("working " + std::to_string(n)).empty(); }, "the update was never read");
    clock.advance(c.silence);
    auto r = result(done);
    EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::TimedOut);
    EXPECT_EQ(r.outcome.label(), "hard_timeout");
    EXPECT_EQ(r.outcome.timeout, c.timeout) << c.silence.count();
    EXPECT_TRUE(r.agent.sessions.channels.empty()) << "every session goes";
    EXPECT_TRUE(r.batch);
    EXPECT_EQ(logs.find(c.log).size(), 1u) << logs.text();
    agent.emplace(std::move(r.agent));
  }
  EXPECT_TRUE(peer.heard("session/cancel").empty());  // the process is replaced, not asked
}

TEST_F(TurnTimeoutTest, TimeOutsOfTheInitialMessageDropTheNewSession) {
  context->initial_message = "hello";
  // The agent answers the cancel properly, so the loss of the session below is due to the initial
  // message not having finished. In an ordinary prompt the same clean cancel keeps the session.
  peer.on_notification("session/cancel", [this](const Json&) { answer_open_prompt("cancelled"); });
  log::Capture logs;
  // The idle limit: the clean cancel still drops the session.
  auto r = turn_past(context->idle_timeout);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::TimedOut);
  EXPECT_EQ(r.outcome.timeout, TurnOutcome::Timeout::Idle);
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_TRUE(r.batch);
  EXPECT_EQ(peer.heard("session/prompt").size(), 1u);  // the batch's prompt never went out
  EXPECT_EQ(logs.find("initial_message idle timeout (30s) for channel " + c1.to_string() + " — cancelling").size(), 1u);

  // The hard cap.
  context->idle_timeout = std::chrono::seconds(1000);
  agent.emplace(std::move(r.agent));
  // The second prompt of the test is again an initial message, because the first turn's session
  // was dropped and this one had to create a new one. The agent never speaks, so the silence
  // equals the whole cap of 100 s.
  r = turn_past(context->max_turn_duration, 2);
  EXPECT_EQ(r.outcome.timeout, TurnOutcome::Timeout::HardNotRecentlyActive);
  EXPECT_TRUE(r.agent.sessions.channels.empty());
  EXPECT_EQ(
      logs.find("hard timeout (100s cap, silence 100s, recently_active=false) during initial_message for channel " +
                c1.to_string() + " — agent process is unrecoverable")
          .size(),
      1u)
      << logs.text();
}

TEST_F(TurnTimeoutTest, ACancelAfterASignalThatDoesNotDrainInFiveSecondsGivesUpOnTheAgent) {
  context->idle_timeout = std::chrono::seconds(1000);
  auto [tx, rx] = async::oneshot<ControlSignal>();
  auto done = start_turn(batch(), std::move(rx));
  // With the idle limit raised, the cap is the nearest alarm, which shows that the prompt is in
  // flight before the signal is sent.
  wait_for_prompt(1, context->max_turn_duration);
  ASSERT_TRUE(tx.send(ControlSignal{ControlSignal::Kind::Interrupt}));
  // Once the cancel is out, the nearest alarm is the grace period of 5 s and no longer the cap.
  wait_for("session/cancel", 1, std::chrono::seconds(5));
  clock.advance(std::chrono::seconds(5));
  auto r = result(done);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::CancelDrainTimeout);
  EXPECT_EQ(r.outcome.grace, std::chrono::seconds(5));
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  ASSERT_TRUE(r.batch);  // an interrupt keeps its batch for the merged turn
  EXPECT_EQ(r.batch->steer_framing, false);
}

TEST(TurnHelpersTest, StopReasonsAndCancelFailures) {
  EXPECT_EQ(metric_stop_reason(StopReason::EndTurn), core::StopReason::EndTurn);
  EXPECT_EQ(metric_stop_reason(StopReason::Cancelled), core::StopReason::Cancelled);
  EXPECT_EQ(metric_stop_reason(StopReason::MaxTokens), core::StopReason::MaxTokens);
  // The metric has no value of its own for these two, so they are reported as Unknown.
  EXPECT_EQ(metric_stop_reason(StopReason::MaxTurnRequests), core::StopReason::Unknown);
  EXPECT_EQ(metric_stop_reason(StopReason::Refusal), core::StopReason::Unknown);

  PromptContext ctx(testing::test_key(1));
  const ControlSignal interrupt{ControlSignal::Kind::Interrupt};
  auto exited = classify_control_cancel_failure(ctx, AcpError::agent_exited(), interrupt, FlushBatch{});
  EXPECT_EQ(exited.outcome.kind, TurnOutcome::Kind::Exited);
  EXPECT_TRUE(exited.invalidate_all);
  ASSERT_TRUE(exited.batch);
  EXPECT_EQ(exited.batch->steer_framing, false);
  auto hard = classify_control_cancel_failure(
      ctx, AcpError::timeout(AcpError::Kind::HardTimeout, std::chrono::seconds(9)), interrupt, std::nullopt);
  // A hard timeout while cancelling is reported as a failed drain, with the fixed grace of 5 s and
  // not the 9 s that the error carries.
  EXPECT_EQ(hard.outcome.kind, TurnOutcome::Kind::CancelDrainTimeout);
  EXPECT_EQ(hard.outcome.grace, std::chrono::seconds(5));
  auto idle = classify_control_cancel_failure(
      ctx, AcpError::timeout(AcpError::Kind::IdleTimeout, std::chrono::seconds(9)), interrupt, std::nullopt);
  EXPECT_EQ(idle.outcome.label(), "idle_timeout");
  EXPECT_EQ(prompt_label(PromptSource::heartbeat()), "heartbeat");

  SessionState s;
  s.heartbeat_session = "h";
  // Here the prompt had finished before the signal came, so Cancel has nothing left to cancel and
  // keeps the session, unlike a Cancel during a prompt. Rotate asks for a new session and still
  // drops it.
  apply_completed_before_control_signal(s, PromptSource::heartbeat(), ControlSignal{ControlSignal::Kind::Cancel});
  EXPECT_TRUE(s.heartbeat_session);
  apply_completed_before_control_signal(s, PromptSource::heartbeat(), ControlSignal{ControlSignal::Kind::Rotate});
  EXPECT_FALSE(s.heartbeat_session);

  const auto text = builtin_heartbeat_prompt("T");
  // 16 line breaks make 17 lines, as the text ends in its last sentence without a closing line
  // break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_TRUE(text.ends_with("only act on items surfaced by the feed commands."));
}

}  // namespace
}  // namespace vorn::acp
