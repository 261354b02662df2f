// The agent pool: claims with channel affinity, returns, steering a turn
// through its record, steered deliveries, sessions and their invalidation,
// the owner's model per channel, and the lazy pool's wake states.
#include "vorn-acp/src/pool/pool.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"
#include "vorn-acp/src/pool_lifecycle/pool_lifecycle.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using testing::channel_uuid;
using testing::idle_agent;

// Each test gets a fresh fixture. No test runs the io_context: every pool call made here returns
// at once, and the context only supplies the executor the pool is built with. The pools are locals
// of the test bodies, so they are destroyed before the context.
class PoolTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  Uuid c1 = channel_uuid(1);
  Uuid c2 = channel_uuid(2);

  // Agent i carries index i and sits in slot i, so a claimed agent's index tells which slot it
  // left. A count of 0 gives a pool without slots, which the result queue test uses.
  AgentPool pool_of(std::size_t n) {
    AgentPool::Slots slots;
    for (std::size_t i = 0; i < n; ++i) slots.emplace_back(idle_agent(i, "agent-" + std::to_string(i)));
    return AgentPool::from_slots(ctx.get_executor(), std::move(slots));
  }
};

TEST_F(PoolTest, ClaimPrefersTheAgentHoldingTheChannelsSessionThenTheLowestSlot) {
  auto pool = pool_of(3);
  // The session sits in the highest slot on purpose: a claim that only took the lowest free slot
  // would return 0 and fail below.
  pool.slots[2]->sessions.channels[c1].session_id = "s-c1";

  auto with_session = pool.try_claim(c1);
  ASSERT_TRUE(with_session);
  EXPECT_EQ(with_session->index, 2u);
  EXPECT_FALSE(pool.slots[2]);

  auto other_channel = pool.try_claim(c2);  // nobody holds c2: lowest slot
  ASSERT_TRUE(other_channel);
  EXPECT_EQ(other_channel->index, 0u);

  // Slots 2 and 0 are out by now, so a claim without a channel can only get slot 1.
  auto any = pool.try_claim(std::nullopt);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->index, 1u);

  // With every agent out, a claim comes back empty, even for the channel whose session holder is
  // merely busy.
  EXPECT_FALSE(pool.try_claim(c1));
  EXPECT_FALSE(pool.try_claim(std::nullopt));
  EXPECT_EQ(pool.occupied_slots(), 0u);

  // The sessions travel inside the claimed agent, so returning it also restores the channel's
  // affinity.
  pool.return_agent(std::move(*with_session));
  EXPECT_TRUE(pool.slots[2]);
  EXPECT_EQ(pool.slots[2]->sessions.channels.at(c1).session_id, "s-c1");
}

TEST_F(PoolTest, ReturningIntoAnOccupiedSlotLogsTheBugAndKeepsTheReturnedAgent) {
  auto pool = pool_of(2);
  log::Capture logs;
  // Nothing was claimed, so slot 1 still holds "agent-1" when another agent with index 1 comes
  // back.
  pool.return_agent(idle_agent(1, "newer"));
  auto bug = logs.find("BUG: return_agent called for slot 1 which is already occupied — overwriting");
  ASSERT_EQ(bug.size(), 1u);
  EXPECT_EQ(bug[0].level, log::Level::error);
  EXPECT_EQ(pool.slots[1]->agent_name, "newer");
}

TEST_F(PoolTest, SteeringGoesThroughTheChannelsTurnRecord) {
  auto pool = pool_of(1);
  // Sends one request with an acknowledgement pair of its own. The sending half moves into the
  // request, so whoever holds the request decides when the receiver closes.
  auto steer = [&](const Uuid& channel) {
    auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
    auto r = pool.send_steer(channel, SteerRequest{{"text"}, std::move(ack_tx)});
    // A refused request is destroyed: its acknowledgement closes unanswered.
    if (!r) {
      // Closed rather than Empty shows that no sending half survived the refusal; a caller waiting
      // for the acknowledgement would wake instead of hanging.
      EXPECT_EQ(ack_rx.try_recv().error().kind, async::RecvError::Closed);
    }
    return r;
  };

  auto none = steer(c1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, SteerError::Kind::PromptCompleted);

  TaskMeta heartbeat_like;
  heartbeat_like.channel = c1;
  // The key 7 plays no part in steering: send_steer is given only a channel and has to match the
  // record's channel field. A record without a steer_tx is a transport error, distinct from having
  // no turn at all.
  pool.in_flight.emplace(7, std::move(heartbeat_like));
  auto uninstalled = steer(c1);
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error(), (SteerError{SteerError::Kind::Transport, 0, "steer_tx not installed"}));

  // With room for one request, the first steer fills the queue and the second is refused at once
  // instead of waiting for space.
  auto [tx, rx] = async::bounded<SteerRequest>(1);
  pool.in_flight.at(7).steer_tx = std::move(tx);
  EXPECT_TRUE(steer(c1));
  auto full = steer(c1);  // the read loop has not taken the first one
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "no available capacity");

  // Taking the buffered request first empties the queue, so the next refusal can only come from
  // the dropped receiver. The turn's record is still in flight, hence "channel closed" and not
  // PromptCompleted.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, std::vector<std::string>{"text"});
  rx = {};
  auto closed = steer(c1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "channel closed");

  EXPECT_EQ(steer(c2).error().kind, SteerError::Kind::PromptCompleted);
}

TEST_F(PoolTest, SessionBookkeeping) {
  SessionState s;
  // Deliveries accumulate: {"b"} and then {"a"} leave both ids in the set.
  s.mark_channel_delivery_success(c1, true, {"b"});
  s.mark_channel_delivery_success(c1, false, {"a"});
  EXPECT_TRUE(s.channels.at(c1).delivered->standing);  // never cleared by a later false
  // This reference points into c1's map entry and must not be used once invalidate_channel has
  // erased that entry.
  const auto& delivered = s.channels.at(c1).delivered->event_ids;
  EXPECT_TRUE(delivered.contains("a") && delivered.contains("b"));
  EXPECT_EQ(delivered.size(), 2u);

  // A channel without a session: false, and what it held still goes.
  s.channels[c1].turns = 2;
  s.channels[c1].core_section = "core";
  s.channels[c1].canvas_section = "canvas";
  EXPECT_FALSE(s.invalidate_channel(c1));
  EXPECT_TRUE(s.channels.empty());

  s.channels[c2].session_id = "s";
  s.heartbeat_session = "h";
  s.heartbeat_turns = 3;
  s.heartbeat_standing_delivered = true;
  // Invalidating the heartbeat source resets its session, turn count and standing flag together
  // and leaves channel sessions alone.
  s.invalidate(PromptSource::heartbeat());
  EXPECT_FALSE(s.heartbeat_session);
  EXPECT_EQ(s.heartbeat_turns, 0u);
  EXPECT_FALSE(s.heartbeat_standing_delivered);
  EXPECT_TRUE(s.has_channel_session(c2));
  s.invalidate(PromptSource::for_channel(c2));
  EXPECT_FALSE(s.has_channel_session(c2));

  s.channels[c1].session_id = "s";
  s.heartbeat_session = "h";
  s.invalidate_all();
  EXPECT_TRUE(s.channels.empty());
  EXPECT_FALSE(s.heartbeat_session);

  // The ids come out sorted, so bb, aa is written as aa,bb. With no ids the line still ends in the
  // colon and a space.
  EXPECT_EQ(delivery_receipt_line(c1, {"bb", "aa"}),
            "turn delivered Vorn events for channel 00000000-0000-4000-8000-000000000001: aa,bb");
  EXPECT_EQ(delivery_receipt_line(c1, {}),
            "turn delivered Vorn events for channel 00000000-0000-4000-8000-000000000001: ");
}

TEST_F(PoolTest, InvalidatingAChannelTouchesOnlyIdleAgents) {
  auto pool = pool_of(3);
  pool.slots[0]->sessions.channels[c1].session_id = "a";
  pool.slots[2]->sessions.channels[c1].session_id = "b";
  auto out = pool.try_claim(c1);  // slot 0, out in a turn
  // Two agents hold c1, but only slot 2 is in the pool, so the count is 1. The agent that is out
  // keeps its session.
  EXPECT_EQ(pool.invalidate_channel_sessions(c1), 1u);
  EXPECT_TRUE(out->sessions.has_channel_session(c1));
}

TEST_F(PoolTest, SystemPromptSupport) {
  struct Case {
    std::string name;
    std::uint32_t generation;
    std::optional<bool> ferlin_extension;
    bool expected;
  };
  // For ferlin the extension flag decides and an unset flag counts as no: generation 2 without it
  // fails, generation 1 with it passes. For codex-acp the generation decides, 2 yes and 1 no. The
  // claude-agent-acp row passes at generation 1 with no flag.
  const Case cases[] = {
      {"@agentclientprotocol/claude-agent-acp", 1, std::nullopt, true},
      {"ferlin", 2, std::nullopt, false},
      {"ferlin", 2, false, false},
      {"ferlin", 1, true, true},
      {"codex-acp", 2, std::nullopt, true},
      {"codex-acp", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto agent = idle_agent(0, c.name);
    agent.protocol_generation = c.generation;
    agent.ferlin_prompt_extension = c.ferlin_extension;
    EXPECT_EQ(agent.has_system_prompt_support(), c.expected) << c.name << " generation " << c.generation;
  }
}

TEST_F(PoolTest, OwnerModelSwitchOfAnIdleAgentBelongsToTheChannel) {
  auto pool = pool_of(3);
  // Without an idle session for the channel the switch records nothing, so the channel still has
  // no model afterwards.
  EXPECT_EQ(pool.switch_idle_agent_model(c1, "m2", "r1"), SwitchIdleOutcome::NoIdleSession);
  EXPECT_EQ(pool.channel_model(c1), nullptr);

  // Slot 0 knows a catalog without the model: it alone decides.
  pool.slots[0]->sessions.channels[c1].session_id = "a";
  // A catalog that is present but empty refuses "m2", whereas an absent one accepts any name. A
  // refusal must leave both the session and the channel's model as they were.
  pool.slots[0]->capabilities = AgentModelCapabilities{{}, std::nullopt, std::nullopt};
  pool.slots[1]->sessions.channels[c1].session_id = "b";
  EXPECT_EQ(pool.switch_idle_agent_model(c1, "m2", "r1"), SwitchIdleOutcome::UnsupportedModel);
  EXPECT_TRUE(pool.slots[0]->sessions.has_channel_session(c1));
  EXPECT_EQ(pool.channel_model(c1), nullptr);

  pool.slots[0]->capabilities.reset();  // no catalog: any model
  EXPECT_EQ(pool.switch_idle_agent_model(c1, "m2", "r1"), SwitchIdleOutcome::Switched);
  ASSERT_NE(pool.channel_model(c1), nullptr);
  EXPECT_EQ(*pool.channel_model(c1), (ChannelModel{"m2", "r1", false}));
  EXPECT_FALSE(pool.slots[0]->sessions.has_channel_session(c1));
  EXPECT_FALSE(pool.slots[1]->sessions.has_channel_session(c1));
  EXPECT_FALSE(pool.slots[0]->model);  // the agent's own default is unchanged

  // Whichever agent takes the channel applies the channel's model; another
  // channel keeps the agent's default.
  auto agent = *pool.try_claim(c1);
  pool.prepare_channel_model(agent, c1);
  EXPECT_EQ(agent.desired_model(), "m2");
  // The same agent moves on to a channel without a model, so "m2" must not stick to it; its own
  // default is unset, hence nullopt.
  pool.prepare_channel_model(agent, c2);
  EXPECT_EQ(agent.desired_model(), std::nullopt);
}

TEST_F(PoolTest, ChannelModelReplacesSessionsMadeForAnotherModelAndReportsOnce) {
  auto pool = pool_of(2);
  pool.set_channel_model(c1, ChannelModel{"m2", "r1", true});
  auto busy = *pool.try_claim(std::nullopt);  // was out in a turn: kept its old session
  busy.sessions.channels[c1].session_id = "old";
  // The session's model is unset, which differs from "m2", so preparing the channel has to drop
  // this session.
  busy.sessions.channels[c1].model = std::nullopt;

  pool.prepare_channel_model(busy, c1);
  EXPECT_FALSE(busy.sessions.has_channel_session(c1));
  ASSERT_TRUE(busy.channel_model);
  EXPECT_TRUE(busy.channel_model->report_pending);
  // The pending report moves from the pool's entry to the agent that took the channel, so no
  // second agent can pick it up.
  EXPECT_FALSE(pool.channel_model(c1)->report_pending);

  // A session made for the model is kept, and nothing is reported again.
  busy.sessions.channels[c1].session_id = "new";
  busy.sessions.channels[c1].model = "m2";
  // This second call copies the pool's entry again, now with report_pending false, over the
  // agent's earlier true.
  pool.prepare_channel_model(busy, c1);
  EXPECT_TRUE(busy.sessions.has_channel_session(c1));
  EXPECT_FALSE(busy.channel_model->report_pending);
}

TEST_F(PoolTest, OutcomeLabelsAndSourceTexts) {
  EXPECT_EQ(TurnOutcome::success(StopReason::EndTurn).label(), "ok");
  EXPECT_EQ(TurnOutcome::failed(AcpError::io("x")).label(), "error");
  EXPECT_EQ(TurnOutcome::exited().label(), "exited");
  EXPECT_EQ(TurnOutcome::timed_out(TurnOutcome::Timeout::HardRecentlyActive).label(), "hard_timeout");
  // Both hard timeouts share one label, so the label alone does not tell whether the agent was
  // recently active.
  EXPECT_EQ(TurnOutcome::timed_out(TurnOutcome::Timeout::HardNotRecentlyActive).label(), "hard_timeout");
  EXPECT_EQ(TurnOutcome::timed_out(TurnOutcome::Timeout::Idle).label(), "idle_timeout");
  EXPECT_EQ(TurnOutcome::cancelled().label(), "cancelled");
  EXPECT_EQ(TurnOutcome::cancel_drain_timeout(std::chrono::seconds(5)).label(), "cancel_drain_timeout");
  EXPECT_EQ(PromptSource::heartbeat().debug_text(), "Heartbeat");
  EXPECT_EQ(PromptSource::for_channel(c1).debug_text(), "Channel(00000000-0000-4000-8000-000000000001)");
}

TEST_F(PoolTest, ResultQueueReportsEmptyThenDisconnectedOnlyWhenDrained) {
  auto pool = pool_of(0);
  EXPECT_EQ(pool.result_rx_try_recv().error().kind, async::RecvError::Empty);
  ASSERT_TRUE(pool.result_tx.send(PromptResult{idle_agent(0), "t", std::nullopt, TurnOutcome::cancelled(), {}}));
  // The pool's own sender keeps the queue open, which is why the first read said Empty. Once it is
  // dropped, the queued result still comes out before Closed is reported.
  pool.result_tx = {};
  auto r = pool.result_rx_try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn_id, "t");
  EXPECT_EQ(pool.result_rx_try_recv().error().kind, async::RecvError::Closed);
}

TEST(PoolLifecycleTest, WakeResultsAreTakenOnlyForTheWakingAttempt) {
  using Lifecycle = PoolLifecycle<int>;
  namespace pl = pool_lifecycle;
  // The clock is never advanced; later moments are passed in as now() plus an offset.
  async::ManualClock clock;
  Lifecycle life;
  EXPECT_EQ(life.complete_wake(1, 5, clock.now()).error(), "wake completed while lifecycle was not Waking");

  ASSERT_EQ(life.begin_wake(clock.now()), 1u);
  ASSERT_TRUE(life.complete_wake(1, std::unexpected(std::string("spawn failed")), clock.now()));
  EXPECT_EQ(life.begin_wake(clock.now() + std::chrono::seconds(4)), std::nullopt);  // 5 s after attempt 1
  // The retry is due at exactly 5 s, and the attempt number carries on across failures.
  ASSERT_EQ(life.begin_wake(clock.now() + std::chrono::seconds(5)), 2u);
  ASSERT_TRUE(life.complete_wake(2, std::unexpected(std::string("again")), clock.now()));
  // The delay runs from the time given to complete_wake, not from the start of the attempt:
  // attempt 2 began at 5 s but failed at now(), so attempt 3 is due at 10 s.
  ASSERT_EQ(life.begin_wake(clock.now() + std::chrono::seconds(10)), 3u);

  // A late result of attempt 2, even a successful one, must not end attempt 3, which stays Waking.
  EXPECT_EQ(life.complete_wake(2, 9, clock.now()).error(), "wake result attempt did not match Waking attempt");
  ASSERT_TRUE(std::holds_alternative<pl::Waking>(life.state()));
  EXPECT_EQ(std::get<pl::Waking>(life.state()).attempt, 3u);

  ASSERT_TRUE(life.complete_wake(3, std::unexpected(std::string("third")), clock.now()));
  // This refers into the lifecycle's state, so it must not be read after the next begin_wake
  // replaces Failed.
  const auto& failed = std::get<pl::Failed>(life.state());
  EXPECT_EQ(failed.retry_at - clock.now(), std::chrono::seconds(20));
  EXPECT_EQ(failed.error, "third");

  ASSERT_EQ(life.begin_wake(failed.retry_at), 4u);
  ASSERT_TRUE(life.complete_wake(4, 42, clock.now()));
  ASSERT_NE(life.pool(), nullptr);
  EXPECT_EQ(*life.pool(), 42);
  // Sleeping hands the pool back to the caller and returns the lifecycle to Lazy.
  EXPECT_EQ(life.sleep(), 42);
  EXPECT_TRUE(std::holds_alternative<pl::Lazy>(life.state()));

  // The delay doubles from 5 s and is capped at 300 s: attempt 6 gives 160, and attempt 7 would
  // give 320. Attempt 0 counts as 1, and the largest attempt must reach the cap without
  // overflowing.
  const std::pair<std::uint32_t, int> delays[] = {{0, 5},  {1, 5},   {2, 10},  {3, 20},  {4, 40},
                                                  {5, 80}, {6, 160}, {7, 300}, {8, 300}, {UINT32_MAX, 300}};
  for (auto [attempt, seconds] : delays) {
    EXPECT_EQ(pl::wake_retry_delay(attempt), std::chrono::seconds(seconds)) << attempt;
  }
  // The counter stays at its maximum; wrapping to 0 would bring the delay back to 5 s.
  EXPECT_EQ(pl::next_attempt(UINT32_MAX), UINT32_MAX);
}

}  // namespace
}  // namespace vorn::acp
