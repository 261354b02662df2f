/*
 * Runs the relay connection as one coroutine that owns the link and takes one event at a time.
 * Each turn of run_loop first repairs a lost link, then lets paced_work send at most one catch-up
 * frame, then sleeps in wait_and_handle until a frame, command, ping tick or timer wakes it.
 * Handlers do not reconnect on a dead link themselves but return Step::Lost, which sends the next
 * turn through recover_link; a Reconnect command is the exception and reconnects in place.
 * LoopState belongs to one connection, so reset_loop has to run after every successful reconnect.
 */
#include "vorn-acp/src/relay/task.hpp"

#include <random>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/commands.hpp"
#include "vorn-acp/src/relay/inbound.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/reconnect.hpp"
#include "vorn-acp/src/relay/recovery/recovery.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;

namespace {

// Added to the current time when a re-request fails to send: a channel that fails at second 100 is
// not due again before second 105.
constexpr std::chrono::seconds kPendingPenalty{5};

// Timers and flags of the current connection. ping is empty until reset_loop fills it, and
// wait_and_handle dereferences it unchecked, so reset_loop must come before the first wait. An
// absent pacing_deadline means no paced wake-up is scheduled.
struct LoopState {
  std::optional<async::Interval> ping;
  bool awaiting_pong = false;
  Instant last_pong_at{};
  Instant connected_at{};
  bool ladder_reset_done = false;
  std::optional<Instant> pacing_deadline;
};

// Starts the bookkeeping afresh for a new connection. last_pong_at is set to now although no pong
// has come, so that silence is measured from this connection and not from the one before it.
void reset_loop(LoopState& ls, Link& link) {
  ls.ping.emplace(*link.runtime.clock, kPingPeriod);
  ls.awaiting_pong = false;
  ls.last_pong_at = ls.connected_at = link.now();
  ls.ladder_reset_done = false;
  ls.pacing_deadline.reset();
}

// The send allowance shared by the four catch-up steps of one paced_work call. The steps run in
// priority order, and whichever sends first uses up the budget. spend() must only be called while
// budget is above zero, because the unsigned count would wrap.
struct Pass {
  unsigned budget = 1;
  bool sent = false;
  void spend() {
    --budget;
    sent = true;
  }
};

// Renews the two control subscriptions that were parked by rate limiting. A flag is cleared only
// after its request went out, so a failed send leaves it set for a later pass, and a closed rate
// gate leaves both untouched.
asio::awaitable<void> resubscribe_parked_controls(Link& link, Pass& pass) {
  BgState& state = link.state;
  if (state.check_rate_gate(link.now())) co_return;
  if (state.membership_rate_limited && pass.budget > 0) {
    if (co_await request_membership(link, membership_start(state))) {
      state.membership_rate_limited = false;
      pass.spend();
    } else {
      log::warn("membership control resub after rate-limit failed — will retry next drain");
    }
  }
  if (state.observer_control_rate_limited && pass.budget > 0) {
    if (co_await send_observer_control_subscribe(*link.socket, link.own_pubkey, link.wall_now())) {
      state.observer_control_rate_limited = false;
      pass.spend();
    } else {
      log::warn("observer control resub after rate-limit failed — will retry next drain");
    }
  }
}

// Re-requests channels whose waiting time has passed. The due channels are collected first,
// because the second loop changes the map and suspends while sending. With a budget of 1 and three
// due channels, one is taken and the other two stay for later passes.
asio::awaitable<void> drain_rate_limited_pending(Link& link, Pass& pass) {
  BgState& state = link.state;
  if (state.rate_limited_pending.empty() || pass.budget == 0) co_return;
  const Instant now = link.now();
  std::vector<Uuid> due;
  for (const auto& [channel, at] : state.rate_limited_pending) {
    if (due.size() >= pass.budget) break;
    if (at <= now) due.push_back(channel);
  }
  if (due.empty()) co_return;
  log::debug("draining " + std::to_string(due.size()) + " rate_limited_pending channel(s)");
  for (const Uuid& channel : due) {
    if (const auto gate = state.check_rate_gate(link.now())) {
      // The gate may have closed since the channel was picked; it then becomes due when the gate
      // opens.
      state.rate_limited_pending[channel] = *gate;
      continue;
    }
    const auto filter = state.channel_filters.find(channel);
    if (filter == state.channel_filters.end()) {
      // Without a stored filter there is nothing to request any more, so the entry is dropped
      // instead of coming up again.
      state.rate_limited_pending.erase(channel);
      continue;
    }
    // The copy keeps the filter usable while the send is suspended, whatever happens to the map
    // entry meanwhile.
    const ChannelFilter copy = filter->second;
    if (co_await rerequest_channel(link, channel, copy)) {
      state.rate_limited_pending.erase(channel);
      pass.spend();
    } else {
      log::warn("drain_rate_limited_pending: REQ failed for channel " + channel.to_string() +
                " — re-queued with +5s penalty");
      state.rate_limited_pending[channel] = link.now() + kPendingPenalty;
    }
  }
}

// Retries channels whose earlier re-request failed. This set carries no times, so a closed gate
// moves the channel to rate_limited_pending, which does. A failed send leaves the channel in the
// set and spends no budget.
asio::awaitable<void> drain_resubscribe_retry(Link& link, Pass& pass) {
  BgState& state = link.state;
  if (state.resubscribe_retry.empty() || pass.budget == 0) co_return;
  std::vector<Uuid> taken;
  for (const Uuid& channel : state.resubscribe_retry) {
    if (taken.size() >= pass.budget) break;
    taken.push_back(channel);
  }
  log::debug("draining " + std::to_string(taken.size()) + " resubscribe_retry channel(s)");
  for (const Uuid& channel : taken) {
    if (const auto gate = state.check_rate_gate(link.now())) {
      state.resubscribe_retry.erase(channel);
      state.rate_limited_pending[channel] = *gate;
      continue;
    }
    const auto filter = state.channel_filters.find(channel);
    if (filter == state.channel_filters.end()) {
      state.resubscribe_retry.erase(channel);
      continue;
    }
    const ChannelFilter copy = filter->second;
    if (co_await rerequest_channel(link, channel, copy)) {
      state.resubscribe_retry.erase(channel);
      pass.spend();
    } else {
      log::warn("drain_resubscribe_retry: REQ still failing for channel " + channel.to_string() + " — will retry");
    }
  }
}

// Sends held observer frames oldest first while the gate is open. A frame is taken off before the
// suspending send and put back at the front if that fails, which keeps the order; only a sent
// frame is tracked as in flight.
asio::awaitable<void> drain_gated_observer_pending(Link& link, Pass& pass) {
  BgState& state = link.state;
  while (pass.budget > 0 && !state.gated_observer_pending.empty() && !state.check_rate_gate(link.now())) {
    EventPtr frame = state.gated_observer_pending.front();
    state.gated_observer_pending.pop_front();
    if (!co_await send_publish_event_frame(link, *frame)) {
      state.gated_observer_pending.push_front(std::move(frame));
      break;
    }
    state.track_observer_in_flight(std::move(frame));
    pass.spend();
  }
  // The loss count is reported once the queue has emptied, so one overflow episode gives one
  // record with its total.
  if (state.gated_observer_pending.empty() && state.observer_frames_dropped > 0) {
    log::warn("observer frames lost to gated-queue overflow",
              {{"observer_frames_dropped", state.observer_frames_dropped}});
    state.observer_frames_dropped = 0;
  }
}

// What the link-loss procedure decided.
enum class AfterLoss { Connected, End };

// Tries the quick reconnect first. Success is followed by the post-reconnect drain, which may
// itself ask to stop; Exhausted hands over to the longer wait_for_reconnect; any other outcome
// ends the task.
asio::awaitable<AfterLoss> recover_link(Link& link) {
  // The main loop answers this with a Reconnect command; a full or closed
  // queue just loses the signal.
  (void)link.events.try_send(std::nullopt);
  const ReconnectOutcome quick = co_await try_autonomous_reconnect(link);
  if (quick == ReconnectOutcome::Reconnected) {
    const DrainOutcome drained = co_await drain_post_reconnect(link);
    co_return drained == DrainOutcome::Stop ? AfterLoss::End : AfterLoss::Connected;
  }
  if (quick == ReconnectOutcome::Exhausted) {
    const ReconnectOutcome ladder = co_await wait_for_reconnect(link);
    co_return ladder == ReconnectOutcome::Stopped ? AfterLoss::End : AfterLoss::Connected;
  }
  co_return AfterLoss::End;
}

// The result of the close frame is ignored, since the task ends whether or not the relay received
// it.
asio::awaitable<void> orderly_stop(Link& link, ShutdownCause cause) {
  log::debug("background task shutting down — sending close frame", {{"cause", cause_name(cause)}});
  OutMessage close = shutdown_close(cause);
  (void)co_await ws_send_timeout(*link.socket, std::move(close));
}

std::string elapsed_text(Duration d) { return log::seconds_1(d); }

// What one handled input leaves the loop with.
enum class Step { Next, Lost, End };

// Turns a received frame into a step. A closed frame queue, an ended stream, a socket error and a
// false result from handle_ws_message all count as a lost link.
asio::awaitable<Step> on_frame(Link& link, LoopState& ls, vorn::Result<InboundFrame, async::RecvError> frame) {
  if (!frame) co_return Step::Lost;
  bool lost = false;
  switch (frame->kind) {
    case InboundFrame::Kind::Pong:
      ls.last_pong_at = link.now();
      ls.awaiting_pong = false;
      break;
    case InboundFrame::Kind::Ended:
      log::debug("WebSocket stream ended");
      lost = true;
      break;
    case InboundFrame::Kind::Failed:
      log::warn("WebSocket error in background task: " + frame->error->text);
      lost = true;
      break;
    default: {
      const bool kept = co_await handle_ws_message(link, std::move(*frame));
      lost = !kept;
      break;
    }
  }
  if (lost) co_return Step::Lost;
  // Checked only when a frame arrives, and only on a link that survived it. A frame at 60 seconds
  // exactly does not reset the ladder, one at 61 seconds does; the flag limits this to once per
  // connection.
  if (!ls.ladder_reset_done && link.now() - ls.connected_at > kStableLink) {
    link.state.reconnect_step = 0;
    ls.ladder_reset_done = true;
    log::debug("connection stable for >60s — backoff ladder reset");
  }
  co_return Step::Next;
}

// A closed command queue is treated like a shutdown with an unknown cause. A Reconnect command
// goes straight to wait_for_reconnect, without the quick attempt of recover_link, and must reset
// the loop state itself because it returns Next.
asio::awaitable<Step> on_command(Link& link, LoopState& ls, vorn::Result<RelayCommand, async::RecvError> next) {
  if (!next) {
    co_await orderly_stop(link, ShutdownCause::Unknown);
    co_return Step::End;
  }
  if (const auto* stop = std::get_if<command::Shutdown>(&*next)) {
    const ShutdownCause cause = stop->cause;
    co_await orderly_stop(link, cause);
    co_return Step::End;
  }
  if (std::holds_alternative<command::Reconnect>(*next)) {
    const ReconnectOutcome outcome = co_await wait_for_reconnect(link);
    if (outcome == ReconnectOutcome::Stopped) co_return Step::End;
    reset_loop(ls, link);
    co_return Step::Next;
  }
  const bool sent = co_await execute_connected_command(link, std::move(*next));
  if (sent) co_return Step::Next;
  log::warn("command send failed — triggering reconnect");
  co_return Step::Lost;
}

// Either judges the outstanding ping or sends a new one, never both. With ticks every 30 seconds,
// a ping sent at second 30 and left unanswered is judged at second 60: the last pong counts from
// second 0, and 60 exceeds the 10-second grace. A pong at second 31 clears the flag, so second 60
// sends the next ping.
asio::awaitable<Step> on_ping_tick(Link& link, LoopState& ls) {
  const Instant at = link.now();
  if (ls.awaiting_pong) {
    if (at - ls.last_pong_at <= kPongGrace) co_return Step::Next;
    log::warn("no pong received within " + elapsed_text(at - ls.last_pong_at) + " — connection dead, reconnecting");
    co_return Step::Lost;
  }
  OutMessage ping = OutPing{};
  auto sent = co_await ws_send_timeout(*link.socket, std::move(ping));
  if (!sent) {
    log::warn("failed to send ping: " + sent.error().message() + " — triggering reconnect");
    co_return Step::Lost;
  }
  ls.awaiting_pong = true;
  log::debug("sent ping to relay");
  co_return Step::Next;
}

// Spends one Pass over the catch-up steps, whose order here is their priority. A send sets the
// next pass kPacing later. If nothing was sent but observer frames wait, the wake-up is set to the
// gate's opening, since without it an idle link might not look at them soon.
asio::awaitable<void> paced_work(Link& link, LoopState& ls) {
  Pass pass;
  co_await resubscribe_parked_controls(link, pass);
  co_await drain_rate_limited_pending(link, pass);
  co_await drain_resubscribe_retry(link, pass);
  co_await drain_gated_observer_pending(link, pass);
  const Instant now = link.now();
  if (pass.sent) {
    ls.pacing_deadline = now + kPacing;
  } else if (!link.state.gated_observer_pending.empty()) {
    const auto gate = link.state.check_rate_gate(now);
    ls.pacing_deadline = gate ? *gate : now + kPacing;
  }
}

// Completes once the event queue has room for some of the held events: as
// many as wait, up to half its capacity, so they go on in a few large steps
// while the main loop keeps taking. Never completes on a closed queue.
asio::awaitable<void> room_for_held(async::Clock& clock, EventSender& events, std::size_t held) {
  auto room = co_await events.reserve(std::min(held, recovery::replay_room(events.capacity())));
  if (room.has_value()) co_return;
  // Returning on a closed queue would report room that does not exist and wake the loop again on
  // every turn.
  co_await async::sleep_until(clock, Instant::max());
}

// One wait of the loop and the handling of what woke it.
asio::awaitable<Step> wait_and_handle(Link& link, LoopState& ls, std::size_t start) {
  const Instant now = link.now();
  const auto replay_at = recovery::replay_deadline(link.state, now);
  auto woke = co_await async::select_rotating(
      start,
      async::when(replay_at.has_value(), recovery::ready(*link.runtime.clock, replay_at.value_or(now), link.events)),
      async::recv(link.reader->frames()), async::recv(link.commands), async::tick(*ls.ping),
      async::deadline(*link.runtime.clock, ls.pacing_deadline),
      async::when(!link.state.awaiting_room.empty(),
                  room_for_held(*link.runtime.clock, link.events, link.state.awaiting_room.size())));
  const std::size_t index = woke.index();
  if (index == 0) {
    co_await recovery::recover_one(link);
    co_return Step::Next;
  }
  if (index == 1) co_return co_await on_frame(link, ls, std::move(std::get<1>(woke)));
  if (index == 2) co_return co_await on_command(link, ls, std::move(std::get<2>(woke)));
  if (index == 3) co_return co_await on_ping_tick(link, ls);
  if (index == 4) {
    // A deadline left in place would fire again at once. Clearing it is all that is needed here,
    // because the next turn begins with paced_work.
    ls.pacing_deadline.reset();
    co_return Step::Next;
  }
  if (index == 5) co_return hand_on_held(link) ? Step::Next : Step::Lost;
  // Aborted: the handle gave up waiting for an orderly stop.
  co_return Step::End;
}

// Handles the frames that arrived during authentication before any live ones. The state is reset
// even if they already signalled a lost link, and again after the recovery that follows.
asio::awaitable<void> run_loop(Link& link, std::vector<RelayMessage> handshake) {
  std::mt19937 rotation(std::random_device{}());
  LoopState ls;
  bool lost = false;
  const bool kept = co_await process_handshake_buffer(link, std::move(handshake));
  if (!kept) {
    log::warn("handshake buffer contained a drop signal — attempting autonomous reconnect");
    lost = true;
  }
  reset_loop(ls, link);
  for (;;) {
    if (lost) {
      const AfterLoss after = co_await recover_link(link);
      if (after == AfterLoss::End) co_return;
      reset_loop(ls, link);
      lost = false;
    }
    co_await paced_work(link, ls);
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, 5)(rotation);
    const Step step = co_await wait_and_handle(link, ls, start);
    if (step == Step::End) co_return;
    lost = step == Step::Lost;
  }
}

}  // namespace

// Holding the owning pointer in this coroutine keeps the link alive for the reference that
// run_loop uses across its suspensions.
asio::awaitable<void> run_background_task(std::unique_ptr<Link> link, std::vector<RelayMessage> handshake) {
  co_await run_loop(*link, std::move(handshake));
}

}  // namespace vorn::acp::relay
