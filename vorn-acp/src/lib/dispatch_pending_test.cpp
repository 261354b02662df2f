// Dispatch of queued batches and heartbeats onto idle agents.
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/turn.hpp"

namespace vorn::acp {
namespace {

namespace log = platform::log;
using testing::channel_uuid;

// Gives each test two agent slots, a queue and a clock moved by hand. The test bodies never run
// the context, so a spawned turn stays in flight while its record is examined.
class DispatchTest : public testing::TaskTest {
 protected:
  testing::TestHarness h{ctx, 2};
  Uuid c1 = channel_uuid(1);
  Uuid c2 = channel_uuid(2);

  // Without a context both dispatch functions return at once.
  void SetUp() override { h.state.context = std::make_shared<PromptContext>(testing::test_key(1)); }
  void TearDown() override {
    // Aborted tasks still need the context to run before they can unwind, and that has to happen
    // while the harness is alive.
    h.pool.tasks.abort_all();
    h.state.respawn_tasks.abort_all();
    run();
  }
  void queue(const Uuid& c, std::size_t n) {
    h.queue.push(QueuedEvent{testing::event_in(c, n), "t", h.clock.now(), c});
  }
};

TEST_F(DispatchTest, ReadyBatchesGoToIdleAgentsUntilNoneIsLeft) {
  h.pool.slots[0].reset();  // one idle agent
  // The one agent left has a session for c2, though c1 is queued a second earlier; the checks
  // below accept either channel as the first.
  h.pool.slots[1]->sessions.channels[c2].session_id = "s";
  queue(c1, 1);
  h.clock.advance(std::chrono::seconds(1));
  queue(c2, 2);
  log::Capture logs;
  auto started = dispatch_pending(h.state);
  ASSERT_EQ(started.size(), 1u);
  // The loop's second pass finds no idle agent while the other batch still waits, and says so
  // once.
  EXPECT_EQ(logs.find("pool_exhausted").size(), 1u);
  const auto& claimed = logs.find("agent_claimed");
  ASSERT_EQ(claimed.size(), 1u);
  const Uuid first = started[0].first;
  const Uuid other = first == c1 ? c2 : c1;
  EXPECT_FALSE(h.queue.is_in_flight(other));
  EXPECT_TRUE(h.queue.is_in_flight(first));
  EXPECT_EQ(h.queue.queued_len(other), 1u);
  ASSERT_EQ(h.pool.in_flight.size(), 1u);
  const TaskMeta& meta = h.pool.in_flight.begin()->second;
  EXPECT_EQ(meta.channel, first);
  EXPECT_EQ(meta.slot, 1u);
  ASSERT_TRUE(meta.carried);  // the turn's record of what it carries
  EXPECT_EQ(meta.carried->size(), 1u);
  EXPECT_TRUE(meta.control_tx && meta.steer_tx);
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(meta.turn_id.size(), 36u);
  EXPECT_EQ(logs.find("dispatch_pending")[0].field("dispatched"), "1");

  log::Capture again;
  (void)dispatch_pending(h.state);
  EXPECT_EQ(again.find("dispatch_pending").size(), 1u);  // written on every call
}

TEST_F(DispatchTest, AnAgentHoldingTheChannelsSessionIsPreferred) {
  // Slot 0 is idle too, so the session is what makes slot 1 the expected choice.
  h.pool.slots[1]->sessions.channels[c1].session_id = "s";
  queue(c1, 1);
  log::Capture logs;
  ASSERT_EQ(dispatch_pending(h.state).size(), 1u);
  auto claimed = logs.find("agent_claimed");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].field("agent"), "1");
  EXPECT_EQ(claimed[0].field("affinity_hit"), "true");
}

TEST_F(DispatchTest, DispatchLeavesTheDeadlineAloneInDropDedup) {
  auto ctx_drop = std::make_shared<PromptContext>(testing::test_key(1));
  ctx_drop->dedup_queue = false;
  h.state.context = ctx_drop;
  queue(c1, 1);
  log::Capture logs;
  ASSERT_EQ(dispatch_pending(h.state).size(), 1u);
  // The flush inside dispatch_pending sets this deadline; the later reading has to equal it.
  const auto set_at_flush = h.queue.in_flight_deadline_of(c1);
  ASSERT_TRUE(set_at_flush);

  // Only an accepted steer moves a running turn's deadline; later
  // dispatches do not.
  h.clock.advance(std::chrono::seconds(500));
  queue(c1, 3);
  (void)dispatch_pending(h.state);
  EXPECT_EQ(h.queue.in_flight_deadline_of(c1), set_at_flush);
  EXPECT_TRUE(logs.find("extending in-flight deadline by 600s + 100s buffer").empty());
  // Past the deadline the channel stays in flight while its turn record lives.
  h.clock.advance(std::chrono::seconds(800));
  // The clock now stands 500 + 800 = 1300 s past the flush, and the new event still starts no
  // second turn.
  queue(c1, 2);
  (void)dispatch_pending(h.state);
  EXPECT_TRUE(h.queue.is_in_flight(c1));
  EXPECT_EQ(h.pool.in_flight.size(), 1u);
}

TEST_F(DispatchTest, OneHeartbeatAtATime) {
  log::Capture logs;
  dispatch_heartbeat(h.state);
  EXPECT_TRUE(h.state.heartbeat_in_flight);
  EXPECT_EQ(logs.find("heartbeat_fired").size(), 1u);
  ASSERT_EQ(h.pool.in_flight.size(), 1u);
  const TaskMeta& meta = h.pool.in_flight.begin()->second;
  // With no channel and no senders in the record, neither a signal nor a steer can be handed to a
  // heartbeat.
  EXPECT_FALSE(meta.channel);
  EXPECT_FALSE(meta.control_tx);
  EXPECT_FALSE(meta.steer_tx);
  // The second agent is still idle, so the heartbeat_in_flight flag refuses this call, not a lack
  // of agents.
  dispatch_heartbeat(h.state);
  EXPECT_EQ(h.pool.in_flight.size(), 1u);
  EXPECT_EQ(h.pool.occupied_slots(), 1u);
}

}  // namespace
}  // namespace vorn::acp
