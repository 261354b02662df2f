// The turn task against an agent played over pipes: sessions created,
// reused and rotated; prompt results; control signals and what happens to
// the batch; the frames of a turn; handing the agent back.
#include "vorn-acp/src/pool/turn.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/test_peer.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using testing::channel_uuid;

async::awaitable<bool> to_end(async::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

class TurnTest : public testing::TaskTest {
 protected:
  testing::PipePeer peer;
  std::optional<OwnedAgent> agent;
  std::shared_ptr<PromptContext> context = std::make_shared<PromptContext>(testing::test_key(1));
  ObserverHandle observer = ObserverHandle::in_process();
  std::pair<async::UnboundedSender<PromptResult>, async::Receiver<PromptResult>> results =
      async::unbounded<PromptResult>();
  Uuid c1 = channel_uuid(1);
  int sessions = 0;

  void SetUp() override {
    agent.emplace(OwnedAgent{peer.client(ctx)});
    agent->agent_name = "codex-acp";
    agent->protocol_generation = 2;
    agent->client.set_observer(observer, 0);
    context->session.working_directory = "/work";
    context->turn_liveness = std::chrono::seconds(0);
    peer.on("session/new", [this](const Json&) {
      return testing::PipePeer::Reply{Json{{"sessionId", "s" + std::to_string(++sessions)}}, std::nullopt};
    });
  }
  void TearDown() override {
    agent.reset();
    results.second = {};
    run();
    peer.stop();
  }
  FlushBatch batch(std::size_t n = 1) {
    FlushBatch b;
    b.channel_id = c1;
    for (std::size_t i = 0; i < n; ++i) b.events.push_back(BatchEvent{testing::event_in(c1, i), "mention", {}});
    return b;
  }
  void answer_prompts(std::string stop_reason) {
    peer.answer("session/prompt", Json{{"stopReason", stop_reason}});
  }
  // Runs one turn to its result.
  PromptResult turn(std::optional<FlushBatch> b, std::optional<async::OneShotReceiver<ControlSignal>> control = {},
                    std::optional<std::string> prompt_text = std::nullopt) {
    TurnTask task{std::move(*agent), std::move(b), std::move(prompt_text), "turn-1", context, results.first,
                  std::move(control), std::make_shared<TurnProgress>()};
    agent.reset();
    auto done = start(to_end(run_prompt_task(std::move(task))));
    (void)finish(done);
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
  std::vector<ObserverEvent> frames(std::string_view kind) {
    std::vector<ObserverEvent> out;
    for (auto& f : observer.snapshot()) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }
};

TEST_F(TurnTest, AChannelTurnCreatesItsSessionPromptsAndHandsTheAgentBack) {
  answer_prompts("end_turn");
  log::Capture logs;
  auto r = turn(batch(2));
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Success);
  EXPECT_FALSE(r.batch);
  EXPECT_EQ(r.source, PromptSource::for_channel(c1));
  EXPECT_EQ(r.agent.sessions.channel_sessions.at(c1), "s1");
  EXPECT_EQ(r.agent.sessions.delivered.at(c1).event_ids.size(), 2u);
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
  EXPECT_EQ(peer.heard("session/new").size(), 1u);
  EXPECT_EQ((*frames("session_resolved").at(1).payload)["isNewSession"], false);
  (void)again;
}

TEST_F(TurnTest, RotationAfterTheConfiguredTurnsAndAfterMaxTokens) {
  context->max_turns_per_session = 1;
  answer_prompts("end_turn");
  log::Capture logs;
  auto r = turn(batch());
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_EQ(logs.find("rotating session for Channel(" + c1.to_string() + ") after EndTurn").size(), 1u);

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

TEST_F(TurnTest, PromptErrorsKeepOrDropTheSessionAndHandTheBatchBackPerDedup) {
  peer.fail("session/prompt", -32000, "agent trouble");
  auto r = turn(batch());
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Error);
  EXPECT_EQ(r.outcome.error.kind, AcpError::Kind::Agent);
  EXPECT_TRUE(r.agent.sessions.has_channel_session(c1));  // an agent's answer keeps it
  ASSERT_TRUE(r.batch);

  context->dedup_queue = false;
  agent.emplace(std::move(r.agent));
  peer.answer("session/prompt", Json{{"stopReason", "no-such-reason"}});
  r = turn(batch());
  EXPECT_EQ(r.outcome.error.kind, AcpError::Kind::Protocol);
  EXPECT_FALSE(r.agent.sessions.has_channel_session(c1));
  EXPECT_FALSE(r.batch);
}

TEST_F(TurnTest, ControlSignalsCancelTheRunningPromptAndDecideTheBatch) {
  struct Case {
    ControlSignal::Kind signal;
    bool dedup_queue;
    std::optional<bool> handed_back_framing;  // none: no batch
  };
  const Case cases[] = {
      {ControlSignal::Kind::Cancel, true, std::nullopt},
      {ControlSignal::Kind::Rotate, true, std::nullopt},
      {ControlSignal::Kind::Steer, true, true},
      {ControlSignal::Kind::Interrupt, true, false},
      {ControlSignal::Kind::SwitchModel, true, false},
      {ControlSignal::Kind::Interrupt, false, std::nullopt},
  };
  // The agent answers a prompt only once it is cancelled.
  peer.on("session/prompt", [](const Json&) { return std::optional<testing::PipePeer::Reply>(); });
  peer.on_notification("session/cancel", [this](const Json&) {
    auto prompts = peer.heard("session/prompt");
    peer.say(json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompts.back()["id"]}, {"result", {{"stopReason", "cancelled"}}}}));
  });
  for (const auto& c : cases) {
    context->dedup_queue = c.dedup_queue;
    auto [tx, rx] = async::oneshot<ControlSignal>();
    TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::move(rx),
                  std::make_shared<TurnProgress>()};
    agent.reset();
    auto done = start(to_end(run_prompt_task(std::move(task))));
    for (int i = 0; i < 400 && peer.heard("session/prompt").size() <= static_cast<std::size_t>(&c - cases); ++i) {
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
    peer.say(json::dump(Json{{"jsonrpc", "2.0"}, {"id", prompts.back()["id"]}, {"result", {{"stopReason", "cancelled"}}}}));
  });
  auto [tx, rx] = async::oneshot<ControlSignal>();
  TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::move(rx), nullptr};
  agent.reset();
  auto done = start(to_end(run_prompt_task(std::move(task))));
  for (int i = 0; i < 400 && peer.heard("session/prompt").empty(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  tx = {};
  (void)finish(done);
  auto r = results.second.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Cancelled);
  EXPECT_FALSE(r->batch);
}

TEST_F(TurnTest, AHeartbeatTurnUsesItsOwnSessionAndNoChannelContext) {
  answer_prompts("end_turn");
  context->initial_message = "hello";  // channel sessions only
  auto r = turn(std::nullopt, std::nullopt, builtin_heartbeat_prompt("2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(r.source, PromptSource::heartbeat());
  EXPECT_EQ(r.agent.sessions.heartbeat_session, "s1");
  EXPECT_EQ((*frames("turn_started").at(0).payload)["source"], "heartbeat");
  EXPECT_TRUE((*frames("turn_started").at(0).payload)["triggeringEventIds"].empty());
  auto prompt = peer.heard("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_FALSE(prompt[0]["params"].contains("requireReply"));
  EXPECT_EQ(prompt[0]["params"]["prompt"][0]["text"].get<std::string>().substr(0, 28), "[System: Heartbeat]\nTime: 20");
}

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

TEST_F(TurnTest, WithoutBatchOrPromptTheAgentComesBackAtOnce) {
  auto r = turn(std::nullopt);
  EXPECT_EQ(r.outcome.kind, TurnOutcome::Kind::Error);
  EXPECT_EQ(r.outcome.error.message(), "Protocol error: no batch and no prompt_text");
}

TEST_F(TurnTest, AResultNobodyReadsTakesTheAgentWithIt) {
  answer_prompts("end_turn");
  results.second = {};
  TurnTask task{std::move(*agent), batch(), std::nullopt, "turn-1", context, results.first, std::nullopt, nullptr};
  agent.reset();
  auto done = start(to_end(run_prompt_task(std::move(task))));
  (void)finish(done);  // ends instead of blocking
}

TEST(TurnHelpersTest, StopReasonsAndCancelFailures) {
  EXPECT_EQ(metric_stop_reason(StopReason::EndTurn), core::StopReason::EndTurn);
  EXPECT_EQ(metric_stop_reason(StopReason::Cancelled), core::StopReason::Cancelled);
  EXPECT_EQ(metric_stop_reason(StopReason::MaxTokens), core::StopReason::MaxTokens);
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
  EXPECT_EQ(hard.outcome.kind, TurnOutcome::Kind::CancelDrainTimeout);
  EXPECT_EQ(hard.outcome.grace, std::chrono::seconds(5));
  auto idle = classify_control_cancel_failure(
      ctx, AcpError::timeout(AcpError::Kind::IdleTimeout, std::chrono::seconds(9)), interrupt, std::nullopt);
  EXPECT_EQ(idle.outcome.label(), "idle_timeout");
  EXPECT_EQ(prompt_label(PromptSource::heartbeat()), "heartbeat");

  SessionState s;
  s.heartbeat_session = "h";
  apply_completed_before_control_signal(s, PromptSource::heartbeat(), ControlSignal{ControlSignal::Kind::Cancel});
  EXPECT_TRUE(s.heartbeat_session);
  apply_completed_before_control_signal(s, PromptSource::heartbeat(), ControlSignal{ControlSignal::Kind::Rotate});
  EXPECT_FALSE(s.heartbeat_session);

  const auto text = builtin_heartbeat_prompt("T");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_TRUE(text.ends_with("only act on items surfaced by the feed commands."));
}

}  // namespace
}  // namespace vorn::acp
