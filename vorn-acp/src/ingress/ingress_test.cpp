// Event ingress: the push and its seen reaction, what a busy channel's turn
// receives in each multiple-event mode, follow-ups before the prompt, native
// steers and their acknowledgements.
#include "vorn-acp/src/ingress/ingress.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using Mode = config::MultipleEventHandling;
using testing::channel_uuid;

class IngressTest : public testing::TaskTest {
 protected:
  testing::TestHarness h{ctx, 1};
  Uuid c1 = channel_uuid(1);
  std::pair<SteerAckSender, async::Receiver<SteerAckEvent>> acks = async::unbounded<SteerAckEvent>();
  std::optional<async::Receiver<SteerRequest>> steer_rx;
  std::optional<async::OneShotReceiver<ControlSignal>> control_rx;
  std::string owner = testing::test_key(9).public_key().to_hex();

  std::shared_ptr<NativeSteer> native_steer;
  std::shared_ptr<CarriedEvents> carried;

  // c1 has a turn in flight with its steering queue, control one-shot and
  // follow-ups (room for `room` of them): its prompt written, unless
  // `prompt_written` is false, to an agent that takes native steers, unless
  // `native` is false.
  void busy(bool prompt_written = true, bool native = true, std::size_t room = 49) {
    h.queue.push(QueuedEvent{testing::event_in(c1, 0), "t", h.clock.now(), c1});
    auto batch = h.queue.flush_next();
    auto [stx, srx] = async::bounded<SteerRequest>(1);
    auto [ctx_, crx] = async::oneshot<ControlSignal>();
    TaskMeta meta;
    meta.channel = c1;
    meta.steer_tx = std::move(stx);
    meta.control_tx = std::move(ctx_);
    native_steer = std::make_shared<NativeSteer>();
    native_steer->set(native);
    carried = std::make_shared<CarriedEvents>(*batch, room);
    if (prompt_written) EXPECT_TRUE(carried->take_for_prompt().empty());
    meta.native_steer = native_steer;
    meta.carried = carried;
    h.pool.in_flight.emplace(1, std::move(meta));
    steer_rx = std::move(srx);
    control_rx = std::move(crx);
  }
  QueuedNormalListenerEvent arrive(std::size_t n, std::uint8_t author = 7) {
    auto event = testing::event_in(c1, n, author);
    std::string from = event.pubkey;
    return NormalListenerIngress{event, c1, from, "mention"}.push(h.queue, h.clock.now());
  }
  void ingest(QueuedNormalListenerEvent q, Mode mode) {
    std::move(q).steer_or_interrupt(h.state.background, mode, owner, h.pool, h.queue, acks.first);
    run();
  }
  std::optional<ControlSignal::Kind> signal() {
    auto s = control_rx->try_recv();
    if (!s) return std::nullopt;
    return s->kind;
  }
};

// The queue's cap drops a channel's oldest event for a new one: that event
// gets no turn, and its "👀" still waiting goes with it, so a burst leaves
// no more additions waiting than the queue holds events.
TEST_F(IngressTest, AnEventTheCapDropsTakesItsWaitingSeenReactionWithIt) {
  testing::ScriptedRelay relay;
  relay.clock = &h.clock;
  auto context = std::make_shared<PromptContext>(testing::test_key(3));
  context->relay = relay.http();
  context->pending_reactions = PendingReactionAdds();
  const PendingReactionAdds& pending = *context->pending_reactions;
  constexpr std::size_t kOver = 20;
  std::vector<std::string> ids;
  for (std::size_t n = 0; n < EventQueue::kChannelCap + kOver; ++n) {
    auto queued = arrive(n);
    ASSERT_TRUE(queued.accepted);
    EXPECT_EQ(queued.displaced.has_value(), n >= EventQueue::kChannelCap) << n;
    ids.push_back(queued.event_id);
    queued.mark_seen(ctx.get_executor(), context);
  }
  // Nothing has gone out yet: the senders start once this step is over.
  EXPECT_EQ(pending.waiting(), EventQueue::kChannelCap);
  EXPECT_FALSE(pending.in_flight(ids.front()));
  EXPECT_FALSE(pending.in_flight(ids[kOver - 1]));
  EXPECT_TRUE(pending.in_flight(ids[kOver]));
  EXPECT_TRUE(pending.in_flight(ids.back()));
  run();
  std::set<std::string> targets;
  for (const auto& reaction : relay.submitted) {
    for (const auto& tag : reaction.tags) {
      if (tag.size() >= 2 && tag[0] == "e") targets.insert(tag[1]);
    }
  }
  EXPECT_EQ(targets, std::set<std::string>(ids.begin() + kOver, ids.end()));
}

TEST_F(IngressTest, ModesDecideWhatTheRunningTurnReceives) {
  busy();
  ingest(arrive(1), Mode::Queue);
  EXPECT_EQ(signal(), std::nullopt);
  EXPECT_EQ(steer_rx->size(), 0u);
  EXPECT_EQ(h.queue.queued_len(c1), 1u);

  ingest(arrive(2), Mode::OwnerInterrupt);  // a sibling's message
  EXPECT_EQ(signal(), std::nullopt);
  ingest(arrive(3, 9), Mode::OwnerInterrupt);  // the owner's
  EXPECT_EQ(signal(), ControlSignal::Kind::Interrupt);
}

TEST_F(IngressTest, InterruptAndARefusedPushLeaveTheTurnAlone) {
  busy();
  ingest(arrive(1), Mode::Interrupt);
  EXPECT_EQ(signal(), ControlSignal::Kind::Interrupt);

  EventQueue dropping(config::DedupMode::Drop, h.clock);
  dropping.push(QueuedEvent{testing::event_in(c1, 0), "t", h.clock.now(), c1});
  (void)dropping.flush_next();
  auto refused = NormalListenerIngress{testing::event_in(c1, 5), c1, "a", "t"}.push(dropping, h.clock.now());
  EXPECT_FALSE(refused.accepted);
}

// The event of a native steer leaves the queue for the turn's record, where
// the client notes the agent's answer; its acknowledgement only keeps the
// channel in flight for longer.
TEST_F(IngressTest, ANativeSteerGoesIntoTheTurnsRecord) {
  busy();
  auto q = arrive(1);
  const std::string id = q.event_id;
  ingest(std::move(q), Mode::Steer);
  EXPECT_EQ(carried->state_of(id), CarriedState::SteerSent);
  EXPECT_EQ(h.queue.queued_len(c1), 0u);
  auto request = steer_rx->try_recv();
  ASSERT_TRUE(request);
  ASSERT_EQ(request->content.size(), 1u);
  EXPECT_TRUE(request->content[0].starts_with(
      "<new-message-arrived-while-you-were-working>\n\n</new-message-arrived-while-you-were-working>\n\n"
      "<vorn-event type=\"mention\">\n"));
  EXPECT_TRUE(request->content[0].ends_with("you may briefly acknowledge it and carry on."));

  // The steer lands.
  h.clock.advance(std::chrono::seconds(1000));
  ASSERT_TRUE(request->noted);
  request->noted(true);
  EXPECT_EQ(carried->state_of(id), CarriedState::SteerInjected);
  ASSERT_TRUE(request->ack.send(SteerAck::success("s1")));
  run();
  auto ack = acks.second.try_recv();
  ASSERT_TRUE(ack);
  log::Capture logs;
  handle_steer_ack(h.state, std::move(*ack));
  EXPECT_EQ(h.queue.queued_len(c1), 0u);
  EXPECT_EQ(h.queue.in_flight_deadline_of(c1), h.clock.now() + std::chrono::seconds(600 + 100));
  ASSERT_EQ(logs.find("non-cancelling steer ack received").size(), 1u);
  EXPECT_EQ(logs.find("non-cancelling steer ack received")[0].field("ack"), R"(Success { session_id: "s1" })");
}

// A follow-up before the turn's prompt is written only waits for that
// prompt, which takes it: no steer, no control signal (which stays for the
// owner), and the turn goes on. Once the prompt has no room, or is written,
// the next one is not the prompt's.
TEST_F(IngressTest, AFollowUpBeforeThePromptWaitsForIt) {
  busy(false, true, 2);
  log::Capture logs;
  const auto joined = [&] {
    return logs.find("follow-up reached the turn before its prompt — it goes out with that prompt").size();
  };
  ingest(arrive(1), Mode::Steer);
  ingest(arrive(2), Mode::Steer);
  EXPECT_EQ(joined(), 2u);
  EXPECT_EQ(h.queue.queued_len(c1), 0u);
  ingest(arrive(3), Mode::Steer);  // no room left in the prompt
  EXPECT_EQ(joined(), 2u);
  EXPECT_EQ(h.queue.queued_len(c1), 1u);
  EXPECT_EQ(steer_rx->size(), 0u);
  EXPECT_EQ(signal(), std::nullopt);
  EXPECT_TRUE(h.pool.in_flight.at(1).control_tx.has_value());

  const auto taken = carried->take_for_prompt();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].event.content, "message 1");
  EXPECT_EQ(taken[1].event.content, "message 2");
  // Message 3 still waits, so the next one waits behind it rather than
  // being steered past it.
  ingest(arrive(4), Mode::Steer);
  EXPECT_EQ(steer_rx->size(), 0u);
  EXPECT_EQ(h.queue.queued_len(c1), 2u);
}

// Once the prompt is written, a follow-up the agent cannot take natively (no
// steering advertised, no run id) waits for the channel's next turn: the
// running prompt is never cancelled for it, and a later follow-up waits
// behind it. While a steer waits for its answer, or after one was refused
// (here: the steering queue was full), no newer one is steered past it.
TEST_F(IngressTest, NoFollowUpIsSteeredPastAnOlderOne) {
  busy(true, false);
  log::Capture logs;
  ingest(arrive(1), Mode::Steer);
  EXPECT_EQ(logs.find("agent takes no native steer — the event waits for the channel's next turn, the running prompt "
                      "goes on")
                .size(),
            1u);
  EXPECT_EQ(steer_rx->size(), 0u);
  EXPECT_EQ(signal(), std::nullopt);
  EXPECT_EQ(h.queue.queued_len(c1), 1u);

  // The agent reports its run id; the waiting message 1 holds message 2 back.
  native_steer->set(true);
  ingest(arrive(2), Mode::Steer);
  EXPECT_EQ(steer_rx->size(), 0u);
  h.queue.drain_channel(c1);
  ingest(arrive(3), Mode::Steer);  // nothing older waits: steered natively
  EXPECT_EQ(steer_rx->size(), 1u);
  ingest(arrive(4), Mode::Steer);  // message 3 is not answered yet: 4 waits
  EXPECT_EQ(steer_rx->size(), 1u);
  EXPECT_EQ(h.queue.queued_len(c1), 1u);
  EXPECT_EQ(
      logs.find("an older event of the turn is not in its prompt — the event waits for the channel's next turn").size(),
      1u);

  // Another request holds the steering queue when message 5 is steered.
  h.queue.drain_channel(c1);
  auto three = steer_rx->try_recv();
  ASSERT_TRUE(three);
  three->noted(true);
  ASSERT_TRUE(h.pool.send_steer(c1, SteerRequest{{"other"}, async::oneshot<SteerAck>().first}).has_value());
  auto q5 = arrive(5);
  const std::string five = q5.event_id;
  ingest(std::move(q5), Mode::Steer);
  auto refused = logs.find("non-cancelling steer not accepted — the event goes back when the turn ends");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("error"), R"(Transport("no available capacity"))");
  EXPECT_EQ(refused[0].field("event_id"), five);
  EXPECT_EQ(carried->state_of(five), CarriedState::SteerRefused);
  EXPECT_EQ(h.queue.queued_len(c1), 0u);  // the turn carries it, to give back
  (void)steer_rx->try_recv();
  ingest(arrive(6), Mode::Steer);  // refused 5 holds 6 back
  EXPECT_EQ(steer_rx->size(), 0u);
  EXPECT_EQ(h.queue.queued_len(c1), 1u);
  EXPECT_EQ(signal(), std::nullopt);
}

// Whatever a steer's acknowledgement says, the prompt it was meant for goes
// on and its event stays in the turn's record for the turn's result to
// settle.
TEST_F(IngressTest, AcknowledgementsNeitherReleaseNorCancel) {
  const std::optional<SteerAck> acks_not_taken[] = {
      std::nullopt,
      SteerAck::prompt_completed_neutral(),
      SteerAck::err(SteerError{SteerError::Kind::AgentError, -32601, "nf"}),
      SteerAck::err(SteerError{SteerError::Kind::AgentError, -32602, "bad"}),
      SteerAck::err(SteerError{SteerError::Kind::ExpectedRunIdMissing}),
      SteerAck::err(SteerError{SteerError::Kind::OutcomeRejected, 0, "queued"}),
      SteerAck::err(SteerError{SteerError::Kind::Transport, 0, "broken pipe"}),
  };
  for (const auto& ack : acks_not_taken) {
    h.pool.in_flight.clear();
    h.queue.drain_channel(c1);
    h.queue.mark_complete(c1);
    busy();
    auto q = arrive(1);
    const std::string id = q.event_id;
    ingest(std::move(q), Mode::Steer);
    ASSERT_EQ(carried->state_of(id), CarriedState::SteerSent);
    const auto deadline = h.queue.in_flight_deadline_of(c1);
    h.clock.advance(std::chrono::seconds(1000));
    log::Capture logs;
    handle_steer_ack(h.state, SteerAckEvent{id, c1, ack});
    EXPECT_EQ(carried->state_of(id), CarriedState::SteerSent);
    EXPECT_EQ(h.queue.queued_len(c1), 0u);
    EXPECT_EQ(h.queue.in_flight_deadline_of(c1), deadline);
    EXPECT_EQ(signal(), std::nullopt);
    EXPECT_TRUE(h.pool.in_flight.at(1).control_tx.has_value());
    EXPECT_EQ(logs.find("non-cancelling steer ack received").size(), 1u);
  }
}

TEST_F(IngressTest, AnUnansweredSteerIsReportedAsNoAnswer) {
  busy();
  ingest(arrive(1), Mode::Steer);
  steer_rx.reset();  // the turn ended without reading it
  run();
  auto ack = acks.second.try_recv();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->outcome);
}

}  // namespace
}  // namespace vorn::acp
