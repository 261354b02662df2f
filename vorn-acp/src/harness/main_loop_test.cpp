// The main loop on a manual clock: which of several ready inputs it takes
// first, its pass steps (housekeeping with the refill of dead slots under
// their circuits, the intake of respawned agents), a batch retried when its
// back-off ends, an event for a channel whose turn runs (queued, then a
// signal or a native steer by the handling mode, the steer's acknowledgement
// coming back through the loop), what a crashed turn task leaves running, and the shutdown's
// grace for running turns, after which no agent process is left.
#include "vorn-acp/src/harness/main_loop.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "platform/async/block_on.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/testing/process.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"

namespace vorn::acp::harness {
namespace {

namespace async = platform::async;
namespace log = platform::log;
namespace nostr = platform::nostr;
using namespace std::chrono_literals;
using acp::testing::channel_uuid;
using acp::testing::idle_agent;

// Reads of a relay that names no key of its own and calls every channel a
// stream; nothing here leaves the process.
gate::GateReads quiet_reads() {
  gate::GateReads reads;
  reads.relay_self = []() -> async::awaitable<vorn::Result<std::optional<std::string>, relay::RelayError>> {
    co_return std::optional<std::string>{};
  };
  reads.channel_type = [](Uuid) -> async::awaitable<std::optional<std::string>> { co_return std::string("stream"); };
  return reads;
}

async::awaitable<bool> whole_run(MainLoop& loop, bool then_shutdown) {
  co_await loop.run_loop();
  if (then_shutdown) co_await loop.shutdown_sequence();
  co_return true;
}

async::awaitable<void> panicking_turn() {
  throw std::runtime_error("boom");
  co_return;
}

// A turn that holds its agent and ends after `runs_for` with a result.
async::awaitable<void> held_turn(OwnedAgent agent, async::Clock& clock, async::Clock::duration runs_for,
                                 async::UnboundedSender<PromptResult> results, Uuid channel) {
  if (!co_await async::sleep_for(clock, runs_for)) co_return;
  // Field by field: GCC 12 mishandles aggregate temporaries in coroutines.
  PromptResult result{std::move(agent)};
  result.turn_id = "turn";
  result.source = PromptSource::for_channel(channel);
  (void)results.send(std::move(result));
}

constexpr async::Clock::duration kNever = std::chrono::hours(24);

class MainLoopTest : public acp::testing::TaskTest {
 protected:
  async::ManualClock clock;
  asio::thread_pool threads{1};
  std::optional<relay::CommandReceiver> commands;
  std::optional<relay::EventSender> events;
  std::unique_ptr<MainLoop> loop;
  log::Capture logs{log::Level::debug};
  Uuid c1 = channel_uuid(1);
  Uuid c2 = channel_uuid(2);

  ~MainLoopTest() override {
    if (loop && loop->agents.pool) {
      loop->agents.pool->tasks.abort_all();
      loop->state.respawn_tasks.abort_all();
    }
    run();
    threads.join();
  }

  static config::Config quiet_config(std::uint32_t agents) {
    auto cfg = acp::testing::test_config(agents);
    cfg.presence = false;
    cfg.typing = false;
    cfg.respond_to = config::RespondTo::Anyone;
    return cfg;
  }

  // A loop over `agents` slots, every slot holding an idle agent unless
  // `empty` names it.
  // `adjust` sets what else the start hands the loop.
  void make(config::Config cfg, std::set<std::size_t> empty = {}, const std::function<void(LoopStart&)>& adjust = {}) {
    const std::string agent_hex = cfg.keys.public_key().to_hex();
    relay::LinkRuntime runtime;
    runtime.pool = &threads;
    runtime.clock = &clock;
    auto link = relay::HarnessRelay::detached(cfg.relay_url, agent_hex, cfg.keys, runtime);
    commands = std::move(link.commands);
    events = std::move(link.events);
    auto gate = finish(start(gate::InboundAuthorGate::connect(quiet_reads(), agent_hex, "test")));
    AgentPool::Slots slots;
    for (std::uint32_t i = 0; i < cfg.agents; ++i) {
      if (empty.contains(i)) {
        slots.emplace_back();
      } else {
        slots.emplace_back(idle_agent(i));
      }
    }
    LoopStart parts(std::move(cfg), std::move(link.relay), std::move(gate),
                    AgentPool::from_slots(ctx.get_executor(), std::move(slots)));
    parts.agent_hex = agent_hex;
    if (adjust) adjust(parts);
    loop = std::make_unique<MainLoop>(std::move(parts), ctx.get_executor(), threads, clock);
  }

  acp::testing::Slot<bool> start_loop(bool then_shutdown = false) { return start(whole_run(*loop, then_shutdown)); }

  void stop_with(relay::ShutdownCause cause = relay::ShutdownCause::Terminated) {
    loop->shutdown.cause_tx.send(cause);
    run();
  }

  // Moves the clock in steps, running what became ready after each.
  void advance(async::Clock::duration total, async::Clock::duration step = 1s) {
    for (async::Clock::duration done{}; done < total; done += step) {
      clock.advance(step);
      run();
    }
  }

  // A turn in flight on `slot` for `channel` (none: the heartbeat).
  TaskMeta& in_flight(async::TaskId id, std::size_t slot, std::optional<Uuid> channel) {
    TaskMeta meta;
    meta.slot = slot;
    meta.channel = channel;
    meta.turn_id = "turn";
    return loop->agents.pool->in_flight.insert_or_assign(id, std::move(meta)).first->second;
  }

  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::size_t position(std::string_view message) const {
    const auto records = logs.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message.starts_with(message)) return i;
    }
    ADD_FAILURE() << "no record \"" << message << "\" in\n" << logs.text();
    return records.size();
  }

  static relay::VornEvent event_from(nostr::Event event) {
    relay::VornEvent e;
    e.channel_id = *Uuid::parse(event.tags[0][1]);
    e.event = std::make_shared<const nostr::Event>(std::move(event));
    return e;
  }

  // A turn running in `channel` on slot 0, in flight in the queue too; the
  // test holds the other end of its control signal.
  struct RunningTurn {
    async::OneShotReceiver<ControlSignal> control;
  };
  RunningTurn running_turn(const Uuid& channel) {
    loop->agents.queue.push(QueuedEvent{acp::testing::event_in(channel, 1), "t", clock.now(), channel});
    auto batch = loop->agents.queue.flush_next();
    EXPECT_TRUE(batch);
    auto [control_tx, control_rx] = async::oneshot<ControlSignal>();
    TaskMeta& meta = in_flight(
        loop->agents.pool->tasks.spawn(held_turn(idle_agent(0), clock, kNever, loop->agents.pool->result_tx, channel)),
        0, channel);
    meta.control_tx = std::move(control_tx);
    // Its prompt is written: a follow-up is steered into it.
    meta.carried = std::make_shared<CarriedEvents>(*batch, EventQueue::kBatchSize - 1);
    (void)meta.carried->take_for_prompt();
    return RunningTurn{std::move(control_rx)};
  }

  relay::VornEvent own_post(const Uuid& channel, std::int64_t created_at = 1'700'000'000) const {
    nostr::UnsignedEvent draft;
    draft.kind = 9;
    draft.content = "my own post";
    draft.tags.push_back({"h", channel.to_string()});
    relay::VornEvent e;
    e.event = std::make_shared<const nostr::Event>(*nostr::sign(draft, loop->cfg.keys, created_at));
    e.channel_id = channel;
    return e;
  }
};

TEST_F(MainLoopTest, ReadyInputsAreTakenInPriorityOrder) {
  make(quiet_config(2), {0, 1});
  // Everything is ready before the loop's first wait: a prompt result, a
  // crashed turn task, a steering acknowledgement, a relay event and a
  // shutdown request.
  in_flight(loop->agents.pool->tasks.spawn(panicking_turn()), 1, c2);
  run();
  (void)loop->agents.pool->result_tx.send(PromptResult{
      idle_agent(0), "turn-0", std::nullopt, TurnOutcome::success(StopReason::EndTurn), PromptSource::for_channel(c1)});
  loop->state.typing[c1] = {};
  (void)loop->controls.ack_tx.send(SteerAckEvent{std::string(64, 'a'), c1, std::nullopt});
  ASSERT_TRUE(events->try_send(std::optional(own_post(c1))));
  loop->shutdown.cause_tx.send(relay::ShutdownCause::Terminated);

  auto done = start_loop();
  ASSERT_TRUE(*done);
  const std::size_t result = position("agent_returned");
  const std::size_t panic = position("agent task panicked: ");
  const std::size_t ack = position("non-cancelling steer ack received");
  const std::size_t event = position("dropping self-authored event");
  const std::size_t shutdown = position("shutting down");
  EXPECT_LT(result, panic);
  EXPECT_LT(panic, ack);
  EXPECT_LT(ack, event);
  EXPECT_LT(event, shutdown);
  EXPECT_EQ(logs.find("shutting down")[0].field("shutdown_cause"), "Terminated");
  EXPECT_FALSE(loop->state.typing.contains(c1));  // the result ended its typing indicator
  EXPECT_TRUE(loop->agents.pool->slots[0]);       // and returned its agent
}

// The subscription's overlap hands a restarted harness the agent's posts of
// the seconds before it started: those were the process before's to speak.
TEST_F(MainLoopTest, OnlyOwnPostsCreatedSinceTheProcessStartedAreSpoken) {
  auto cfg = quiet_config(1);
  cfg.environment.agent_voice = true;
  cfg.relay_url = "ws://127.0.0.1:9";
  make(std::move(cfg), {}, [](LoopStart& start) { start.started_at = 1'700'000'000; });
  struct Case {
    std::int64_t created_at;
    std::size_t speaking;
  };
  for (const Case c :
       {Case{1'699'999'995, 0}, Case{1'699'999'999, 0}, Case{1'700'000'000, 1}, Case{1'700'000'030, 2}}) {
    auto handled = start(loop->handle_relay_value(own_post(c1, c.created_at)));
    ASSERT_TRUE(handled->has_value());
    EXPECT_EQ(loop->voice.speakers.speaking(), c.speaking) << "created at " << c.created_at;
  }
  auto abandoned = start([](MainLoop& l) -> async::awaitable<bool> {
    co_await l.voice.speakers.abandon();
    co_return true;
  }(*loop));
  EXPECT_TRUE(abandoned->has_value());
  EXPECT_EQ(loop->voice.speakers.speaking(), 0U);
}

TEST_F(MainLoopTest, ASleepingPoolsResultsAreNotTaken) {
  make(quiet_config(1), {0});
  loop->agents.ready = false;
  loop->attach_pool();
  (void)loop->agents.pool->result_tx.send(PromptResult{
      idle_agent(0), "turn-0", std::nullopt, TurnOutcome::success(StopReason::EndTurn), PromptSource::heartbeat()});
  loop->shutdown.cause_tx.send(relay::ShutdownCause::Terminated);
  auto done = start_loop();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(logs.find("agent_returned").empty());
  EXPECT_TRUE(loop->agents.pool->result_rx_try_recv());  // still waiting
}

TEST_F(MainLoopTest, HousekeepingRefillsDeadSlotsUnderTheirCircuits) {
  auto cfg = quiet_config(3);
  cfg.typing = true;  // its 3-second ticks give the loop its passes
  make(std::move(cfg), {0, 1, 2});
  const auto t0 = clock.now();
  // Slot 0 runs a turn (empty, yet not dead); slot 1's circuit is open
  // for 100 s; slot 2 is dead with a closed circuit.
  in_flight(loop->agents.pool->tasks.spawn(held_turn(idle_agent(0), clock, kNever, loop->agents.pool->result_tx, c1)),
            0, c1);
  loop->state.circuits[1].open_until = t0 + 100s;
  auto done = start_loop();

  advance(29s);
  EXPECT_TRUE(logs.find("slot refill: spawning background respawn").empty());  // not yet 30 s
  advance(1s);
  // The first housekeeping: slot 2 alone. Its respawn cannot start an agent
  // (no command is configured), so its circuit opens for 300 s.
  auto refills = logs.find("slot refill: spawning background respawn");
  ASSERT_EQ(refills.size(), 1u) << logs.text();
  EXPECT_EQ(refills[0].field("agent"), "2");
  advance(3s);
  EXPECT_EQ(count("respawn failed: failed to spawn agent"), 1u) << logs.text();
  EXPECT_FALSE(loop->state.circuits[2].respawn_pending);
  ASSERT_TRUE(loop->state.circuits[2].open_until);
  EXPECT_GE(*loop->state.circuits[2].open_until, t0 + 30s + 300s);
  EXPECT_LE(*loop->state.circuits[2].open_until, t0 + 33s + 300s);

  // At 120 s slot 1's circuit has been open long enough: half-open, one
  // probe, two crash times of that instant.
  logs.clear();
  advance(120s - (clock.now() - t0));
  refills = logs.find("slot refill: spawning background respawn");
  ASSERT_EQ(refills.size(), 1u) << logs.text();
  EXPECT_EQ(refills[0].field("agent"), "1");
  EXPECT_EQ(loop->state.circuits[1].crashes, (std::vector{t0 + 120s, t0 + 120s}));

  stop_with();
  ASSERT_TRUE(done->has_value());
}

TEST_F(MainLoopTest, RespawnedAgentsReturnInOnePassWithOneDispatch) {
  make(quiet_config(2), {0, 1});
  loop->state.context = std::make_shared<PromptContext>(loop->cfg.keys);
  for (std::size_t slot : {0u, 1u}) {
    loop->state.circuits[slot].respawn_pending = true;
    auto client = AcpClient::from_pipes(platform::process::PipeWriter(), platform::process::PipeReader());
    ASSERT_TRUE(loop->state.respawn_tx.try_send(RespawnResult{slot, SpawnedAgent{std::move(client), 2, "back"}}));
  }
  auto done = start_loop();
  EXPECT_EQ(logs.find("respawn complete").size(), 2u);
  EXPECT_EQ(logs.find("dispatch_pending").size(), 1u);
  EXPECT_EQ(loop->agents.pool->occupied_slots(), 2u);
  EXPECT_EQ(loop->agents.pool->slots[1]->agent_name, "back");
  EXPECT_FALSE(loop->state.circuits[0].respawn_pending || loop->state.circuits[1].respawn_pending);

  // A result that comes while the loop waits is taken at once.
  loop->agents.pool->slots[1].reset();
  loop->state.circuits[1].respawn_pending = true;
  auto client = AcpClient::from_pipes(platform::process::PipeWriter(), platform::process::PipeReader());
  ASSERT_TRUE(loop->state.respawn_tx.try_send(RespawnResult{1, SpawnedAgent{std::move(client), 1, "again"}}));
  run();
  EXPECT_EQ(logs.find("respawn complete").size(), 3u);
  ASSERT_TRUE(loop->agents.pool->slots[1]);
  EXPECT_EQ(loop->agents.pool->slots[1]->agent_name, "again");
  stop_with();
  ASSERT_TRUE(done->has_value());
}

TEST_F(MainLoopTest, ABatchHeldBackByItsBackoffIsTriedWhenTheBackoffEnds) {
  // No timer and no other input: only the back-off's end wakes the loop.
  make(quiet_config(1), {0});
  loop->state.context = std::make_shared<PromptContext>(loop->cfg.keys);
  loop->agents.queue.set_jitter_source([] { return 1.0; });
  loop->agents.queue.push(QueuedEvent{acp::testing::event_in(c1, 1), "t", clock.now(), c1});
  auto batch = loop->agents.queue.flush_next();
  ASSERT_TRUE(batch);
  ASSERT_FALSE(loop->agents.queue.requeue(std::move(*batch)));
  loop->agents.queue.mark_complete(c1);
  auto done = start_loop();
  advance(4s);
  EXPECT_TRUE(logs.find("pool_exhausted").empty());
  advance(1s);
  // Tried at once; no agent is idle, so it waits for one.
  EXPECT_EQ(logs.find("pool_exhausted").size(), 1u) << logs.text();
  EXPECT_EQ(loop->agents.queue.queued_len(c1), 1u);
  stop_with();
  ASSERT_TRUE(done->has_value());
}

TEST_F(MainLoopTest, AnEventForAChannelWithARunningTurnFollowsTheHandlingMode) {
  using Mode = config::MultipleEventHandling;
  struct Case {
    const char* name;
    Mode mode;
    std::uint8_t author;                        // 9 is the owner
    std::optional<ControlSignal::Kind> signal;  // what the running turn receives
  };
  for (const Case& c :
       {Case{"queue", Mode::Queue, 9, std::nullopt},
        Case{"interrupt", Mode::Interrupt, 7, ControlSignal::Kind::Interrupt},
        Case{"owner-interrupt, not from the owner", Mode::OwnerInterrupt, 7, std::nullopt},
        Case{"owner-interrupt from the owner", Mode::OwnerInterrupt, 9, ControlSignal::Kind::Interrupt},
        Case{"steer, with no steering queue: the event waits for the next turn", Mode::Steer, 7, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto cfg = quiet_config(1);
    cfg.multiple_event_handling = c.mode;
    make(std::move(cfg), {0}, [](LoopStart& start) {
      start.owner = acp::testing::test_key(9).public_key().to_hex();
      start.rules = {filter::SubscriptionRule{"all"}};
    });
    auto turn = running_turn(c1);
    const auto deadline = loop->agents.queue.in_flight_deadline_of(c1);
    auto done = start_loop();
    clock.advance(10s);
    logs.clear();
    ASSERT_TRUE(events->try_send(std::optional(event_from(acp::testing::event_in(c1, 2, c.author)))));
    run();
    // Queued behind the running turn, or carried by it to give back when it
    // ends (the steer was not accepted).
    const bool carried = c.mode == Mode::Steer;
    EXPECT_EQ(loop->agents.queue.queued_len(c1), carried ? 0u : 1u);
    EXPECT_EQ(loop->agents.pool->in_flight_for(c1)->carried->state_of(acp::testing::event_in(c1, 2, c.author).id),
              carried ? std::optional(CarriedState::SteerRefused) : std::nullopt);
    // Only an accepted steer moves the deadline of a running turn.
    EXPECT_EQ(loop->agents.queue.in_flight_deadline_of(c1), deadline);
    EXPECT_EQ(count("extending in-flight deadline"), 0u) << logs.text();
    auto signal = turn.control.try_recv();
    EXPECT_EQ(signal.has_value(), c.signal.has_value());
    if (signal && c.signal) EXPECT_EQ(signal->kind, *c.signal);
    stop_with();
    ASSERT_TRUE(done->has_value());
    loop->agents.pool->tasks.abort_all();
    run();
    loop.reset();
  }
}

TEST_F(MainLoopTest, ANativeSteerIsAcknowledgedThroughTheLoop) {
  struct Case {
    const char* name;
    std::optional<SteerAck> ack;  // none: the acknowledgement is lost
    bool extends_deadline;
  };
  // Either way the event stays in the turn's record: only the turn's result
  // tells whether the prompt it went into was finished.
  const Case cases[] = {
      {"accepted: the event reached the agent", SteerAck::success("session-1"), true},
      {"lost: the turn's result settles the event", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    make(quiet_config(1), {0}, [](LoopStart& start) { start.rules = {filter::SubscriptionRule{"all"}}; });
    auto turn = running_turn(c1);
    auto [steer_tx, steer_rx] = async::bounded<SteerRequest>(1);
    loop->agents.pool->in_flight_for(c1)->steer_tx = std::move(steer_tx);
    auto done = start_loop();
    ASSERT_TRUE(events->try_send(std::optional(event_from(acp::testing::event_in(c1, 2)))));
    run();
    auto request = steer_rx.try_recv();
    ASSERT_TRUE(request);
    const auto steered = acp::testing::event_in(c1, 2).id;
    const CarriedEvents& carried = *loop->agents.pool->in_flight_for(c1)->carried;
    EXPECT_EQ(carried.state_of(steered), CarriedState::SteerSent);
    EXPECT_EQ(loop->agents.queue.queued_len(c1), 0u);
    clock.advance(10s);
    if (c.ack) {
      (void)request->ack.send(*c.ack);
    } else {
      request.value() = SteerRequest{};  // the acknowledgement's sender goes unanswered
    }
    run();
    ASSERT_EQ(logs.find("non-cancelling steer ack received").size(), 1u) << logs.text();
    EXPECT_EQ(count("extending in-flight deadline by 600s + 100s buffer"), c.extends_deadline ? 1u : 0u) << logs.text();
    EXPECT_EQ(carried.state_of(steered), CarriedState::SteerSent);
    EXPECT_EQ(loop->agents.queue.queued_len(c1), 0u);
    EXPECT_FALSE(turn.control.try_recv());  // no fallback signal
    stop_with();
    ASSERT_TRUE(done->has_value());
    loop->agents.pool->tasks.abort_all();
    run();
    loop.reset();
  }
}

TEST_F(MainLoopTest, ACrashedLastTurnStopsTheHarnessOnlyWhenNoRespawnIsComing) {
  struct Case {
    const char* name;
    bool other_slot_respawning;
    bool stops;
  };
  for (const Case& c :
       {Case{"another slot is being respawned", true, false}, Case{"nothing is coming back", false, true}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    make(quiet_config(2), {0, 1});
    // The crashed slot's circuit is open: it gets no respawn of its own.
    loop->state.circuits[0].open_until = clock.now() + 200s;
    loop->state.circuits[1].respawn_pending = c.other_slot_respawning;
    loop->agents.queue.push(QueuedEvent{acp::testing::event_in(c1, 1), "t", clock.now(), c1});
    auto batch = loop->agents.queue.flush_next();
    ASSERT_TRUE(batch);
    TaskMeta& meta = in_flight(loop->agents.pool->tasks.spawn(panicking_turn()), 0, c1);
    meta.carried = std::make_shared<CarriedEvents>(*batch, EventQueue::kBatchSize - 1);
    loop->state.typing[c1] = {};
    auto done = start_loop();
    EXPECT_EQ(count("agent task panicked: "), 1u);
    EXPECT_FALSE(loop->state.typing.contains(c1));
    EXPECT_EQ(loop->agents.queue.queued_len(c1), 1u);  // the batch waits for the next agent
    EXPECT_EQ(done->has_value(), c.stops);
    EXPECT_EQ(logs.find("all agents dead — exiting").size(), c.stops ? 1u : 0u);
    EXPECT_EQ(loop->gave_up, c.stops);  // the harness's exit reports it
    if (!c.stops) {
      stop_with();
      ASSERT_TRUE(done->has_value());
    }
    loop->agents.pool->tasks.abort_all();
    loop->state.respawn_tasks.abort_all();
    run();
    loop.reset();
  }
}

TEST_F(MainLoopTest, ShutdownWaitsForAFinishingTurnAndReapsItsAgent) {
  make(quiet_config(1), {0});
  in_flight(loop->agents.pool->tasks.spawn(held_turn(idle_agent(0), clock, 10s, loop->agents.pool->result_tx, c1)), 0,
            c1);
  auto done = start_loop(true);
  stop_with();
  EXPECT_FALSE(done->has_value());
  advance(10s);
  ASSERT_TRUE(done->has_value()) << logs.text();
  EXPECT_EQ(logs.find("reaped checked-out agent on shutdown").size(), 1u);
  EXPECT_TRUE(logs.find("grace period expired, aborting remaining tasks").empty());
  EXPECT_LT(position("reaped checked-out agent on shutdown"), position("vorn-acp stopped"));
}

TEST_F(MainLoopTest, ATurnThatOutlivesTheGraceIsAbortedAndItsProcessGroupKilled) {
  make(quiet_config(1), {0});
  // A real agent process with a grandchild in its group: both pids go to a
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-main-loop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pids = dir / "pids";
  auto client = vorn::platform::async::block_on(
      ctx, AcpClient::spawn(ctx.get_executor(), "sh", {"-c", "sleep 300 & echo $$ $! > '" + pids.string() + "'; wait"},
                            {}, false));
  ASSERT_TRUE(client) << client.error().message();
  pid_t agent_pid = 0;
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(pids);
    in >> agent_pid >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  OwnedAgent agent{std::move(*client)};
  in_flight(
      loop->agents.pool->tasks.spawn(held_turn(std::move(agent), clock, kNever, loop->agents.pool->result_tx, c1)), 0,
      c1);

  auto done = start_loop(true);
  stop_with();
  advance(29s);
  EXPECT_FALSE(done->has_value());
  EXPECT_FALSE(platform::testing::process_gone(agent_pid));
  advance(1s);
  ASSERT_TRUE(done->has_value()) << logs.text();
  EXPECT_LT(position("shutdown: waiting for in-flight prompts"),
            position("grace period expired, aborting remaining tasks"));
  EXPECT_LT(position("grace period expired, aborting remaining tasks"), position("vorn-acp stopped"));
  EXPECT_TRUE(platform::testing::gone_within(agent_pid));
  EXPECT_TRUE(platform::testing::gone_within(grandchild));
  if (!platform::testing::process_gone(grandchild)) ::kill(grandchild, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::acp::harness
