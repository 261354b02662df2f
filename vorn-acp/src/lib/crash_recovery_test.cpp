// Crash recovery: the slot circuits' back-off, open and half-open times on
// injected clocks, the respawn guard's one report, recovery from panicked
// turn tasks, and the main loop's side of respawn results.
#include "vorn-acp/src/lib/crash_recovery.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::channel_uuid;
using testing::idle_agent;

// The manual clock never advances here; it just supplies t0, and each crash is placed by the time
// passed in.
TEST(SlotCircuitTest, BackoffThenOpenThenHalfOpen) {
  async::ManualClock clock;
  platform::time::ManualClock wall({1'700'000'000, 500'000'000});  // jitter exactly 1.0
  SlotCircuit c;
  const auto t0 = clock.now();

  EXPECT_EQ(c.record_crash(t0, wall), (RespawnDecision{RespawnDecision::Kind::Backoff, seconds(1)}));
  EXPECT_EQ(c.record_crash(t0 + seconds(10), wall), (RespawnDecision{RespawnDecision::Kind::Backoff, seconds(2)}));
  // At 59 s the first crash is still inside the window, so this is the third, and the pause ends
  // at 59 + 300 = 359 s.
  EXPECT_EQ(c.record_crash(t0 + seconds(59), wall).kind, RespawnDecision::Kind::Open);
  ASSERT_TRUE(c.open_until);
  EXPECT_EQ(*c.open_until, t0 + seconds(359));

  const auto opened = t0 + seconds(59);
  // One second before the end the circuit is still open, and the crash does not push the end back.
  EXPECT_EQ(c.record_crash(opened + seconds(299), wall).kind, RespawnDecision::Kind::Open);
  EXPECT_EQ(*c.open_until, opened + seconds(300));  // unchanged
  // The end itself already counts as passed, so this crash yields the probe and leaves two stamps
  // behind.
  EXPECT_EQ(c.record_crash(opened + seconds(300), wall).kind, RespawnDecision::Kind::Probe);
  EXPECT_EQ(c.crashes, (std::vector{opened + seconds(300), opened + seconds(300)}));
  EXPECT_FALSE(c.open_until);
  // The probe crashes within a minute: open again at once.
  EXPECT_EQ(c.record_crash(opened + seconds(305), wall).kind, RespawnDecision::Kind::Open);
  // The two stamps at 300 s and the crash at 305 s make three, so the new pause ends at 305 + 300
  // = 605 s.
  EXPECT_EQ(*c.open_until, opened + seconds(605));
}

TEST(SlotCircuitTest, OldCrashesLeaveTheWindowAndJitterStaysInBounds) {
  async::ManualClock clock;
  SlotCircuit c;
  const auto t0 = clock.now();
  platform::time::ManualClock low({1'700'000'000, 0});
  platform::time::ManualClock high({1'700'000'000, 999'999'999});
  // Its 900,000,000 ns would give 1.16 by the formula; the negative seconds force 0.8.
  platform::time::ManualClock before_epoch({-5, 900'000'000});

  EXPECT_EQ(c.record_crash(t0, low).delay, milliseconds(800));
  // 61 s later the first crash has left the window: a first crash again.
  auto again = c.record_crash(t0 + seconds(61), high);
  EXPECT_EQ(c.crashes.size(), 1u);
  // The factor is just under 1.2, so the one-second base lands between 1199 and 1200 ms.
  EXPECT_GT(again.delay, milliseconds(1199));
  EXPECT_LE(again.delay, milliseconds(1200));
  // The crashes at 61 s and 62 s are both in the window: 2 s times 0.8 is 1600 ms.
  EXPECT_EQ(c.record_crash(t0 + seconds(62), before_epoch).delay, milliseconds(1600));
  EXPECT_EQ(crash_jitter(before_epoch), 0.8);
}

TEST(RespawnTest, ProtocolGeneration) {
  // A string, a float and a negative number are not unsigned integers and fall back to 1, as does
  // a missing field; 7 is held down to 2.
  const std::pair<const char*, std::uint32_t> generations[] = {{R"({"protocolVersion":1})", 1},
                                                               {R"({"protocolVersion":"2"})", 1},
                                                               {R"({"protocolVersion":2.0})", 1},
                                                               {R"({"protocolVersion":-3})", 1},
                                                               {R"({})", 1},
                                                               {R"({"protocolVersion":2})", 2},
                                                               {R"({"protocolVersion":7})", 2}};
  for (auto [text, g] : generations) EXPECT_EQ(protocol_generation_of(OrderedJson::parse(text)), g) << text;
}

TEST(RespawnTest, AGuardReportsOnceEvenWhenDroppedUnsent) {
  // Room for one result, so that a single waiting entry makes the queue full in the second half.
  auto [tx, rx] = async::bounded<RespawnResult>(1);
  log::Capture logs;
  {
    RespawnGuard guard(tx, 3);
  }
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->slot, 3u);
  EXPECT_EQ(r->result.error(), "respawn task panicked or was cancelled");
  EXPECT_EQ(logs.find("respawn task exited without sending result — sending failure").size(), 1u);

  // A full queue: the result is logged and lost, the guard's own report too.
  ASSERT_TRUE(tx.try_send(RespawnResult{0, std::unexpected(std::string("x"))}));
  {
    // Both attempts fail here, the explicit send and the destructor's.
    RespawnGuard guard(tx, 1);
    guard.send(std::unexpected(std::string("spawn failed")));
  }
  // One match, not two: the destructor logs its other message before trying and says nothing of
  // its own failed send.
  EXPECT_EQ(logs.find("respawn result channel full or closed: queue full").size(), 1u);
}

class RecoveryTest : public testing::TaskTest {
 protected:
  testing::TestHarness h{ctx, 2};
  Uuid c1 = channel_uuid(1);

  // Respawns wait on the harness's clock: they end before it goes.
  void TearDown() override {
    // Aborts both task sets and then runs the context, so the cancelled coroutines can unwind
    // while the harness they refer to still exists.
    h.state.respawn_tasks.abort_all();
    h.pool.tasks.abort_all();
    run();
  }
  FlushBatch batch_of(const Uuid& channel, std::size_t n) {
    FlushBatch b;
    b.channel_id = channel;
    for (std::size_t i = 0; i < n; ++i) b.events.push_back(BatchEvent{testing::event_in(channel, i), "tag", {}});
    return b;
  }
};

TEST_F(RecoveryTest, PanickedTurnOfARemovedChannelDropsItsBatchAndStillEndsTheChannelsTurn) {
  auto agent = *h.pool.try_claim(std::nullopt);
  h.queue.push(QueuedEvent{testing::event_in(c1, 1), "tag", h.clock.now(), c1});
  // Flushing puts the channel in flight, the state that recovery has to undo.
  auto taken = h.queue.flush_next();
  ASSERT_TRUE(taken);
  TaskMeta meta;
  meta.channel = c1;
  meta.slot = agent.index;
  meta.turn_id = "t-1";
  meta.carried = std::make_shared<CarriedEvents>(*taken, EventQueue::kBatchSize - taken->events.size());
  // The key must match the id in the TaskFailure below, as that is how recovery finds the turn.
  h.pool.in_flight.emplace(5, std::move(meta));
  h.state.removed_channels.insert(c1);
  h.state.typing[c1] = ThreadTags{};
  // An in-process observer lets the test read back the emitted frames with snapshot().
  h.state.observer = ObserverHandle::in_process();

  log::Capture logs;
  recover_panicked_agent(h.state, async::TaskFailure(5, async::TaskFailure::Panicked, "boom"));
  EXPECT_EQ(logs.find("dropping panicked batch for removed channel").size(), 1u);
  // Dropping the batch must not skip mark_complete: the channel is free again and its queue is
  // empty.
  EXPECT_FALSE(h.queue.is_in_flight(c1));
  EXPECT_EQ(h.queue.queued_len(c1), 0u);
  EXPECT_FALSE(h.state.typing.contains(c1));
  // Removing the channel does not affect the agent, whose slot still gets its respawn after a
  // first back-off.
  EXPECT_TRUE(h.state.circuits[0].respawn_pending);
  EXPECT_EQ(logs.find("respawn backoff after panic").size(), 1u);
  auto frames = h.state.observer->snapshot();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "agent_panic");
  EXPECT_EQ(frames[0].turn_id, "t-1");
  EXPECT_EQ((*frames[0].payload)["outcome"], "panic");
}

// A turn task that panicked settles what it carried from its record, as a
// failed turn: what its unfinished prompt held goes back with a retry, what
// never reached the prompt with it, in publish order; a prompt it finished
// before the panic stays delivered.
TEST_F(RecoveryTest, APanickedTurnSettlesItsRecord) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "its prompt was finished" : "its prompt was not finished");
    // Each pass starts with no turns in flight and an empty queue, so the first pass leaves no
    // events to the second.
    h.pool.in_flight.clear();
    h.queue = EventQueue(config::DedupMode::Queue, h.clock);
    auto agent = *h.pool.try_claim(std::nullopt);
    // Queues an event and takes it straight out again by id, as one handed to a turn that is
    // already running.
    const auto carry = [&](std::size_t n) {
      h.queue.push(QueuedEvent{testing::event_in(c1, n), "tag", h.clock.now(), c1});
      return *h.queue.take_event(c1, testing::event_in(c1, n).id);
    };
    h.queue.push(QueuedEvent{testing::event_in(c1, 0), "tag", h.clock.now(), c1});
    auto taken = h.queue.flush_next();
    ASSERT_TRUE(taken);
    // The flushed batch holds message 0 alone, hence one less than the batch size as the remaining
    // room.
    auto record = std::make_shared<CarriedEvents>(*taken, EventQueue::kBatchSize - 1);
    // Message 1 joins before the prompt is taken, so it shares the prompt's fate.
    ASSERT_EQ(record->offer(carry(1)), CarriedEvents::Offer::Joined);
    (void)record->take_for_prompt();
    record->steer_sent(carry(2));
    // Message 2 was accepted by the running prompt and counts with it; message 3 below is refused
    // and so never reached it.
    record->steer_answered(testing::event_in(c1, 2).id, true);
    record->steer_sent(carry(3));
    record->steer_answered(testing::event_in(c1, 3).id, false);
    // With the prompt finished, messages 0 to 2 are delivered and must not return.
    if (finished) record->prompt_ended(true);
    TaskMeta meta;
    meta.channel = c1;
    meta.slot = agent.index;
    meta.carried = record;
    h.pool.in_flight.emplace(6, std::move(meta));
    recover_panicked_agent(h.state, async::TaskFailure(6, async::TaskFailure::Panicked, "boom"));
    h.state.respawn_tasks.abort_all();
    // Goes back to the pool so that the next pass can claim an agent.
    h.pool.return_agent(std::move(agent));
    // Moves well past the 60-second crash window, so the second pass's panic is again a first
    // crash, and lets time pass before the requeued batch is asked for.
    h.clock.advance(seconds(400));
    std::vector<std::string> next;
    if (auto again = h.queue.flush_next()) {
      for (const auto& e : again->events) next.push_back(e.event.content);
    }
    const std::vector<std::string> all{"message 0", "message 1", "message 2", "message 3"};
    // An unfinished prompt brings back all four in publish order; a finished one brings back just
    // the refused message 3.
    EXPECT_EQ(next, finished ? std::vector<std::string>{"message 3"} : all);
  }
}

TEST_F(RecoveryTest, PanickedHeartbeatClearsItsFlagAndUnknownTasksAreLogged) {
  TaskMeta meta;
  // The channel is left unset, which is what marks this turn as the heartbeat.
  meta.slot = 1;
  h.pool.in_flight.emplace(9, std::move(meta));
  h.state.heartbeat_in_flight = true;
  log::Capture logs;
  recover_panicked_agent(h.state, async::TaskFailure(9, async::TaskFailure::Panicked, "boom"));
  EXPECT_FALSE(h.state.heartbeat_in_flight);
  EXPECT_EQ(logs.find("cleared wedged heartbeat_in_flight from panicked agent 1").size(), 1u);

  // Id 77 was never put in flight, so recovery logs it and returns.
  recover_panicked_agent(h.state, async::TaskFailure(77, async::TaskFailure::Panicked, "boom"));
  EXPECT_EQ(logs.find("panic for unknown task 77 — bug").size(), 1u);
}

TEST_F(RecoveryTest, DrainReportsTheEndWhenTheLastAgentPanickedUnderAnOpenCircuit) {
  EXPECT_FALSE(drain_ready_join_results(h.state));  // nothing ended yet

  // Replaces the harness's agents with two empty slots, so that the panicking turn is the last
  // thing the pool has.
  h.pool.slots.clear();
  h.pool.slots.resize(2);
  // With slot 1 still paused, the panic gets no respawn and nothing is left pending.
  h.state.circuits[1].open_until = h.clock.now() + seconds(100);
  const auto id = h.pool.tasks.spawn([]() -> async::awaitable<void> {
    throw std::runtime_error("turn task blew up");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised inside the
    // task and not by the call.
    co_return;
  }());
  TaskMeta meta;
  meta.slot = 1;
  // The id is known only once the task is spawned; the record is in place before run() lets it
  // throw.
  h.pool.in_flight.emplace(id, std::move(meta));
  run();
  log::Capture logs;
  // The slots are empty, the turn's record is erased and no respawn is pending, so the drain
  // reports the end.
  EXPECT_TRUE(drain_ready_join_results(h.state));
  EXPECT_EQ(logs.find("circuit open after panic — not respawning").size(), 1u);
  EXPECT_EQ(logs.find("agent task panicked: task " + std::to_string(id) + " panicked: turn task blew up").size(), 1u);
}

TEST_F(RecoveryTest, OpenCircuitLeavesTheSlotEmptyAndFailedRespawnsReopenIt) {
  h.state.circuits[0].open_until = h.clock.now() + seconds(10);
  log::Capture logs;
  // False means that the agent was destroyed and no task was started.
  EXPECT_FALSE(spawn_respawn_task(h.state, idle_agent(0)));
  EXPECT_EQ(logs.find("circuit open — not respawning").size(), 1u);
  EXPECT_FALSE(h.state.circuits[0].respawn_pending);

  // A respawn aborted in its back-off sleep reports through its guard.
  h.state.circuits[1] = SlotCircuit{};
  // A first crash gets a back-off of about a second, but the manual clock stands still, so the
  // task sleeps until it is aborted.
  ASSERT_TRUE(spawn_respawn_task(h.state, idle_agent(1)));
  EXPECT_TRUE(h.state.circuits[1].respawn_pending);
  // Lets the task get past the old agent's shutdown and into its sleep before the abort.
  run();
  h.state.respawn_tasks.abort_all();
  run();
  // A result is taken, but it is a failure, so no agent came back.
  EXPECT_FALSE(drain_respawn_results(h.state));
  EXPECT_FALSE(h.state.circuits[1].respawn_pending);
  EXPECT_EQ(h.state.circuits[1].open_until, h.clock.now() + seconds(300));
  EXPECT_EQ(logs.find("respawn failed: respawn task panicked or was cancelled — circuit re-opened").size(), 1u);
}

TEST_F(RecoveryTest, SlotRefillSkipsOpenCircuitsAndProbesOnceTheyPassed) {
  h.pool.slots.clear();
  h.pool.slots.resize(2);
  // A command that cannot be started makes the respawn end in an error result.
  h.state.launch.command = "/nonexistent/agent-binary";
  h.state.circuits[0].open_until = h.clock.now() + seconds(5);
  // This pause ended a second ago, while slot 0 has five seconds to go, so just slot 1 is probed.
  h.state.circuits[1].open_until = h.clock.now() - seconds(1);
  log::Capture logs;
  refill_slots(h.state);
  EXPECT_FALSE(h.state.circuits[0].respawn_pending);
  EXPECT_TRUE(h.state.circuits[1].respawn_pending);
  EXPECT_EQ(h.state.circuits[1].crashes.size(), 2u);  // half-open
  // The spawn attempt needs real time: up to 200 rounds of 5 ms, about a second at most. restart()
  // is needed because an Asio context that has run out of work stays stopped.
  for (int i = 0; i < 200 && h.state.respawn_rx.empty(); ++i) {
    ctx.restart();
    ctx.run_for(milliseconds(5));
  }
  EXPECT_FALSE(drain_respawn_results(h.state));
  bool reported = false;
  // Checks just the start and end of the message, as the error text between them comes from the
  // system.
  for (const auto& r : logs.records()) {
    reported = reported || (r.message.starts_with("respawn failed: failed to spawn agent: ") &&
                            r.message.ends_with(" — circuit re-opened"));
  }
  EXPECT_TRUE(reported) << logs.text();
  EXPECT_EQ(h.state.circuits[1].open_until, h.clock.now() + seconds(300));
}

}  // namespace
}  // namespace vorn::acp
