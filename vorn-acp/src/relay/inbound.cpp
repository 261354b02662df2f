/*
 * Turns what arrives on the socket into parsed, checked frames and acts on them one at a time. A
 * reading task parses a batch and queues a one-shot receiver for its result, and a second task
 * waits on those receivers in queue order, so checks may finish in any order while frames leave in
 * the order they came. The handler then updates link.state and passes events to the main loop with
 * try_send, so a full queue does not stall it: events are held, marked for a replay or dropped. A
 * false result travels up through the handler to end the link.
 */
#include "vorn-acp/src/relay/inbound.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"
#include "vorn-core/verification.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
namespace nostr = platform::nostr;
namespace ws = platform::ws;

// ---- reading and checking -------------------------------------------------------

namespace {

// Parses one frame.
InboundFrame parsed_frame(vorn::Result<ws::Message, ws::WsError> item) {
  InboundFrame frame;
  if (!item) {
    // A read error becomes a frame of its own, so the handler meets it in its turn, behind the
    // frames read before it.
    frame.kind = InboundFrame::Kind::Failed;
    frame.error = RelayError::websocket(std::move(item.error()));
    return frame;
  }
  if (auto* text = std::get_if<ws::Text>(&*item)) {
    auto parsed = parse_relay_message(text->data);
    if (parsed) return frame_of(std::move(*parsed));
    frame.kind = InboundFrame::Kind::Unparsable;
    // The handler logs both raw and error for an unparsable frame and dereferences error without a
    // test, so both have to be set here.
    frame.raw = std::move(text->data);
    frame.error = std::move(parsed.error());
  } else if (std::holds_alternative<ws::Ping>(*item)) {
    frame.kind = InboundFrame::Kind::Ping;
  } else if (std::holds_alternative<ws::Pong>(*item)) {
    frame.kind = InboundFrame::Kind::Pong;
  } else if (std::holds_alternative<ws::Binary>(*item)) {
    frame.kind = InboundFrame::Kind::Binary;
  } else {
    // Whatever is not one of the kinds above is taken for a Close, and handle_ws_message answers
    // that with false.
    frame.kind = InboundFrame::Kind::Close;
  }
  return frame;
}

// The id and signature checks of a batch's events; run on the pool.
void check_events(std::vector<InboundFrame>& frames) {
  for (auto& frame : frames) {
    // A frame that has a verdict keeps it, and one without a message (ping, close, failed read)
    // has nothing to check.
    if (frame.verdict || !frame.message) continue;
    if (const auto* ev = frame.message->get_if<RelayMessage::Event>()) frame.verdict = core::verify_event(*ev->event);
  }
}

// The error test has to come first: the item may be dereferenced only when it holds a value.
bool ends_stream(const vorn::Result<ws::Message, ws::WsError>& item) {
  return !item || std::holds_alternative<ws::Close>(*item);
}

using Batch = std::vector<InboundFrame>;
using BatchReceiver = async::OneShotReceiver<Batch>;

// Takes what has arrived, up to a batch, parses it and has its events
// checked on the pool while the next batch is read. Parsing here keeps the
// pool for the checks alone: it costs a fraction of a check, and with one
// pool thread the two then overlap instead of queueing behind each other.
// When the pool is behind (every slot ahead of the handler is taken and it
// still has batches to check), this thread checks the batch itself instead
// of waiting idle for a slot; the batch still takes its turn in the queue,
// so the handler sees the frames in arrival order either way.
asio::awaitable<void> read_batches(std::shared_ptr<FrameSource> source, async::Sender<BatchReceiver> out,
                                   asio::thread_pool* pool, std::shared_ptr<std::atomic<std::size_t>> checked_here) {
  // Batches posted to the pool and not checked yet.
  const auto on_pool = std::make_shared<std::atomic<std::size_t>>(0);
  // Each turn waits for one frame and then takes what else is there without waiting. If 40 frames
  // have arrived and no more follow, the batches hold 16, 16 and 8.
  for (;;) {
    std::vector<vorn::Result<ws::Message, ws::WsError>> items;
    items.push_back(co_await source->next());
    // A cancelled read leaves no frame behind. Other errors go on to the handler as a Failed
    // frame.
    if (!items.back() && items.back().error().kind == ws::ErrorKind::Cancelled) co_return;
    // The end of the stream is tested before each further read, so nothing is read past a Close or
    // an error.
    while (items.size() < kCheckBatch && !ends_stream(items.back())) {
      auto more = source->try_next();
      if (!more) break;
      items.push_back(std::move(*more));
    }
    // Has to be worked out before the loop below moves the items away.
    const bool last = ends_stream(items.back());
    Batch frames;
    frames.reserve(items.size());
    for (auto& item : items) frames.push_back(parsed_frame(std::move(item)));
    // The sender goes with the check and the receiver into the queue, which fixes the batch's
    // place before its result is known.
    auto [tx, rx] = async::oneshot<Batch>();
    if (out.free_slots() == 0 && on_pool->load(std::memory_order_acquire) > 0) {
      // The result is sent before its receiver is queued further down. It rests in the one-shot
      // until order_frames gets to it.
      check_events(frames);
      // Pairs with the acquire load in checked_here(), which may run on another thread.
      checked_here->fetch_add(1, std::memory_order_release);
      (void)tx.send(std::move(frames));
    } else {
      // Counted before the post, because the job may run at once on another thread. Were it
      // counted afterwards, the job could subtract first and wrap the unsigned counter below zero.
      on_pool->fetch_add(1, std::memory_order_acq_rel);
      // The job owns its frames, its sender and a share of the counter, so it can still finish
      // after this coroutine has gone.
      asio::post(*pool, [tx = std::move(tx), frames = std::move(frames), on_pool]() mutable {
        check_events(frames);
        // Subtracted before the send, so a batch whose frames have come out no longer counts as
        // work on the pool.
        on_pool->fetch_sub(1, std::memory_order_acq_rel);
        (void)tx.send(std::move(frames));
      });
    }
    // Waits while every slot is taken, which is what halts reading when the handler falls behind.
    if (!co_await out.send(std::move(rx))) co_return;
    // Returning destroys the sender. order_frames then works off the batches still queued and ends
    // as well.
    if (last) co_return;
  }
}

// Hands the checked frames on one by one, in arrival order.
asio::awaitable<void> order_frames(async::Receiver<BatchReceiver> batches, async::Sender<InboundFrame> out) {
  for (;;) {
    auto batch = co_await batches.recv();
    if (!batch) co_return;
    // Waits for the oldest batch even when a later one is done already; this wait is what keeps
    // arrival order.
    auto frames = co_await batch->recv();
    // The frames had been moved into the check, so if it ends without sending there is nothing to
    // hand on. Later batches still go through.
    if (!frames) {
      log::warn("relay event verification task failed — dropping", {{"error", frames.error().message()}});
      continue;
    }
    for (auto& frame : *frames) {
      // Waits for room in the frame queue. The send fails once the reader's destructor has closed
      // that queue, and the task ends.
      if (!co_await out.send(std::move(frame))) co_return;
    }
  }
}

class SocketSource final : public FrameSource {
 public:
  explicit SocketSource(SocketPtr socket) : socket_(std::move(socket)) {}
  asio::awaitable<vorn::Result<ws::Message, ws::WsError>> next() override { return socket_->next(); }
  std::optional<vorn::Result<ws::Message, ws::WsError>> try_next() override { return socket_->try_next(); }

 private:
  SocketPtr socket_;
};

}  // namespace

// Leaves verdict empty, which is how check_events, or on_event after it, knows that an event still
// has to be checked.
InboundFrame frame_of(RelayMessage message) {
  InboundFrame frame;
  frame.kind = InboundFrame::Kind::Message;
  frame.message = std::move(message);
  return frame;
}

std::shared_ptr<FrameSource> socket_source(SocketPtr socket) {
  return std::make_shared<SocketSource>(std::move(socket));
}

// The reading task keeps the pool as a bare pointer, so the pool must outlive the reader.
InboundReader::InboundReader(const asio::any_io_executor& ex, std::shared_ptr<FrameSource> source,
                             asio::thread_pool& pool, std::size_t depth)
    : checked_here_(std::make_shared<std::atomic<std::size_t>>(0)), tasks_(ex) {
  auto [frame_tx, frame_rx] = async::bounded<InboundFrame>(depth);
  // The depth counts frames, so the batch queue gets a matching number of slots: a depth of 64
  // gives 64 / 16 = 4. A depth of 8 would give 0 and is raised to 1.
  auto [batch_tx, batch_rx] = async::bounded<BatchReceiver>(std::max<std::size_t>(1, depth / kCheckBatch));
  // Only the receiving end of the frame queue stays here. The tasks own the other ends, so the end
  // of reading passes from queue to queue until frames() reports it.
  frames_ = std::move(frame_rx);
  (void)tasks_.spawn_background(read_batches(std::move(source), std::move(batch_tx), &pool, checked_here_));
  (void)tasks_.spawn_background(order_frames(std::move(batch_rx), std::move(frame_tx)));
}

// The body runs before the members are destroyed, so the queue is closed by the time tasks_ goes.
// As the member declared last, tasks_ is destroyed first.
InboundReader::~InboundReader() { frames_.close(); }

// ---- the handler -----------------------------------------------------------------

namespace {

// For log lines: 12.34 gives "12.3", and a time already past gives "0.0" instead of a negative
// number.
std::string decimal_1(double secs) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", secs < 0 ? 0.0 : secs);
  return buf;
}

double seconds_until(Instant at, Instant now) { return std::chrono::duration<double>(at - now).count(); }

// Matches at the very start of the text and by exact case. Both NOTICE and CLOSED texts are tested
// with it.
bool is_rate_limited(std::string_view message) { return message.starts_with("rate-limited:"); }

void backpressure_warning(const EventSender& events) {
  const std::size_t capacity = events.capacity();
  const std::size_t used = capacity - events.free_slots();
  // Multiplying first matters, since 4 / 5 alone is 0 in integers. With a capacity of 256 the bar
  // is 1024 / 5 = 204 used slots.
  if (used >= capacity * 4 / 5) {
    log::warn("event channel at ≥80% capacity — backpressure imminent", {{"used", used}, {"capacity", capacity}});
  }
}

// Whether one of the event's "h" tags names the channel. A relay that
// applies tag filters loosely may deliver another channel's event on a
// channel's subscription.
bool names_channel(const nostr::Event& event, const Uuid& channel) {
  for (const auto& tag : event.tags) {
    // An "h" tag without a value or with one that is no id is passed over, so a later tag can
    // still match.
    if (tag.size() < 2 || tag[0] != "h") continue;
    if (auto id = Uuid::parse(tag[1]); id && *id == channel) return true;
  }
  return false;
}

// Keeps the smaller of two times, so one replay reaches back to the oldest dropped event. With
// 1700000050 stored, 1700000020 replaces it and 1700000090 changes nothing.
template <class Map>
void keep_older(Map& map, const Uuid& key, UnixTime value) {
  auto [it, inserted] = map.try_emplace(key, value);
  if (!inserted) it->second = std::min(it->second, value);
}

// The event is forgotten and its channel marked for a targeted replay.
void drop_for_replay(BgState& state, const Uuid& channel, const nostr::Event& event, std::string_view why) {
  const std::string id = channel.to_string();
  // Without this, the copy that the replay brings could be taken for a duplicate and skipped.
  state.dedup.remove(event.id);
  keep_older(state.channel_replay_from, channel, event.created_at);
  log::warn(std::string(why) + " — dropping event for channel " + id + " — targeted recovery pending",
            {{"channel_id", id}, {"ts", event.created_at}});
}

// False when the main loop's queue has closed. A full queue drops the
// event for a replay.
bool hand_on_channel_event(Link& link, const Uuid& channel, const EventPtr& event) {
  BgState& state = link.state;
  backpressure_warning(link.events);
  auto sent = link.events.try_send(VornEvent{event, channel, state.link_generation});
  if (sent) return true;
  // Any reason other than a full queue is passed up as false, as there is no one left to take
  // events.
  if (sent.error().reason != async::SendFailure::Full) return false;
  drop_for_replay(state, channel, *event, "event channel full");
  return true;
}

// A channel's live event reaches the queue only behind every older event of
// the channel that has not: it waits behind the channel's held events, and
// while one of them waits for a replay it is dropped for that replay too,
// whose answer brings it back behind the older one, in publish order. Past
// the bound on held events it is dropped the same way.
bool hand_on_live_event(Link& link, const Uuid& channel, const EventPtr& event) {
  BgState& state = link.state;
  // Holds even if the queue has room again. Say the event of time 100 was dropped and that of 101
  // arrives: sending 101 now would put it ahead of 100, so it is dropped too and the mark stays at
  // 100.
  if (state.channel_replay_from.contains(channel)) {
    drop_for_replay(state, channel, *event, "an earlier event of the channel awaits its replay");
    return true;
  }
  if (!state.holds_for_room(channel)) return hand_on_channel_event(link, channel, event);
  if (state.awaiting_room.size() >= state.awaiting_room_limit) {
    drop_for_replay(state, channel, *event, "events waiting for room in the link");
    return true;
  }
  // Queued at the back first and then handed on from the front, so the event can still leave in
  // this same call if room has come up, but behind the older ones.
  state.hold_for_room(channel, event);
  return hand_on_held(link);
}

asio::awaitable<bool> on_event(Link& link, RelayMessage::Event& msg, std::optional<Verdict> verdict) {
  const EventPtr& event = msg.event;
  const std::string& sub = msg.subscription_id;
  // Frames from the reader and from the handshake buffer come with a verdict. This covers one that
  // does not, at the price of holding up the frames behind it.
  if (!verdict) {
    auto checked = co_await async::run_blocking(*link.runtime.pool, [event] { return core::verify_event(*event); });
    verdict = std::move(checked);
  }
  // Comes before any duplicate bookkeeping. Otherwise an event with a bad signature could leave
  // its id behind and the genuine event with that id would be skipped.
  if (!*verdict) {
    log::warn("relay event failed NIP-01 verification — dropping",
              {{"subscription_id", sub}, {"event_id", event->id}, {"error", verdict->error().message()}});
    co_return true;
  }
  BgState& state = link.state;

  if (sub == kObserverControlSubId) {
    auto sent = link.control.try_send(event);
    if (sent) co_return true;
    // Unlike the membership and channel paths below, this one sets no replay mark: the event is
    // given up and the link stays.
    if (sent.error().reason == async::SendFailure::Full) {
      log::warn("observer control event dropped because control channel is full");
      co_return true;
    }
    co_return false;
  }

  if (sub == kMembershipSubId) {
    const auto channel = extract_h_tag_uuid(*event);
    if (!channel) {
      log::warn("membership notification missing h tag — dropping");
      co_return true;
    }
    if (!state.dedup.insert(event->id)) {
      log::debug("duplicate membership notification — skipping",
                 {{"channel_id", channel->to_string()}, {"event_id", event->id}});
      co_return true;
    }
    backpressure_warning(link.events);
    auto sent = link.events.try_send(VornEvent{event, *channel, state.link_generation});
    if (sent) {
      // Noted after the send has succeeded, so a notification that found no room does not count as
      // delivered.
      state.note_membership_delivered(event->created_at);
      co_return true;
    }
    if (sent.error().reason != async::SendFailure::Full) co_return false;
    // Undoes the insert above, so that the replayed notification is not skipped as a duplicate.
    state.dedup.remove(event->id);
    // With no mark set, value_or supplies the event's own time and the minimum is that time;
    // otherwise the older of the two stays.
    state.membership_replay_from =
        std::min(state.membership_replay_from.value_or(event->created_at), event->created_at);
    log::warn("membership notification dropped (backpressure) — targeted recovery pending",
              {{"channel_id", channel->to_string()}, {"ts", event->created_at}});
    co_return true;
  }

  if (const auto channel = channel_id_from_sub_id(sub)) {
    const std::string id = channel->to_string();
    // Tested before record_event, so that another channel's event leaves no trace in this
    // channel's records.
    if (!names_channel(*event, *channel)) {
      log::debug("dropping event not tagged for the subscription's channel",
                 {{"channel_id", id}, {"event_id", event->id}});
      co_return true;
    }
    if (!state.record_event(*channel, *event)) {
      if (state.answering(*channel)) state.restate_in_answer(*channel, event->id);
      log::debug("dropping duplicate event for channel " + id);
      co_return true;
    }
    // While the stored events are still coming in, they are gathered here and not sent. The EOSE
    // branch of handle_ws_message releases them through release_stored_answer.
    if (state.answering(*channel)) {
      state.stored_answers[*channel].push_back(event);
      co_return true;
    }
    co_return hand_on_live_event(link, *channel, event);
  }

  log::warn("received EVENT for unknown subscription " + sub);
  co_return true;
}

bool on_ok(Link& link, const RelayMessage::Ok& ok) {
  if (!ok.accepted && ok.message.starts_with("auth")) {
    log::warn("mid-session AUTH rejected (event " + ok.event_id + "): " + ok.message + " — triggering reconnect");
    return false;
  }
  // Reached for a refused event as well as an accepted one; a refusal whose text starts with
  // "auth" has already returned above.
  link.state.acknowledge_observer_frame(ok.event_id);
  log::debug("OK for event " + ok.event_id + ": accepted=" + (ok.accepted ? "true" : "false") +
             " message=" + ok.message);
  return true;
}

void on_notice(Link& link, const RelayMessage::Notice& notice) {
  log::warn("relay NOTICE: " + notice.message);
  if (!is_rate_limited(notice.message)) return;
  const Instant now = link.now();
  // A notice that states no wait passes 0 and leaves the length to set_rate_limit_gate. The log
  // line therefore uses the gate it returns.
  const Instant gate =
      link.state.set_rate_limit_gate(parse_rate_limit_retry_secs(notice.message).value_or(0), now, link.jitter());
  // A NOTICE carries no event id, so it cannot be matched to a single sent frame as an OK can.
  link.state.requeue_observer_in_flight();
  log::warn("rate-limit gate armed via NOTICE until ~" + decimal_1(seconds_until(gate, now)) + "s from now");
}

// True means just that the response went out. The relay's answer comes later as an OK frame, where
// on_ok turns a refusal into a reconnect.
asio::awaitable<bool> on_auth(Link& link, const RelayMessage::Auth& auth) {
  log::debug("received mid-session AUTH challenge — re-authenticating");
  auto sent =
      co_await send_auth_response(*link.socket, link.relay_url, link.keys, link.auth_tag, auth.challenge, link.runtime);
  if (!sent) {
    log::warn("failed to respond to mid-session AUTH challenge: " + sent.error().message() + " — triggering reconnect");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> on_closed(Link& link, const RelayMessage::Closed& closed) {
  BgState& state = link.state;
  const std::string& sub = closed.subscription_id;
  const std::string& message = closed.message;
  // Has to run before the auth test below, where a text starting with "restricted" would give up
  // the whole link instead of one channel.
  if (drop_channel_on_access_denied(state, sub, message)) co_return true;
  // Done before any of the resubscribe calls below, so that it cannot forget a request they have
  // just opened.
  state.forget_open_request(sub);

  // Tested ahead of the auth check, because a rate-limit text that happens to contain "auth" would
  // otherwise force a reconnect. Nothing is requested again here; the subscription is just marked
  // as parked.
  if (is_rate_limited(message)) {
    const Instant now = link.now();
    const Instant gate =
        state.set_rate_limit_gate(parse_rate_limit_retry_secs(message).value_or(0), now, link.jitter());
    log::warn("subscription " + sub + " rate-limited — parking until ~" + decimal_1(seconds_until(gate, now)) +
              "s, gate armed");
    if (const auto channel = channel_id_from_sub_id(sub)) {
      state.rate_limited_pending[*channel] = gate;
    } else if (sub == kMembershipSubId) {
      state.membership_rate_limited = true;
    } else if (sub == kObserverControlSubId) {
      state.observer_control_rate_limited = true;
    }
    co_return true;
  }

  const bool auth_error = message.starts_with("auth-required") || message.starts_with("restricted") ||
                          message.find("auth") != std::string::npos;
  log::warn("subscription " + sub + " closed by relay: " + message +
            (auth_error ? " [auth error — reconnect required]" : ""));
  if (auth_error) co_return false;

  ws::WebSocket& socket = *link.socket;
  if (sub == kMembershipSubId) {
    if (co_await request_membership(link, membership_start(state))) {
      // Noted once the request has gone out, so a failed one leaves the state as it was.
      state.note_membership_replay_requested();
      co_return true;
    }
    log::warn("membership resubscribe failed after CLOSED — triggering reconnect");
    co_return false;
  }
  if (sub == kObserverControlSubId) {
    if (co_await send_observer_control_subscribe(socket, link.own_pubkey, link.wall_now())) {
      state.observer_control_wanted = true;
      co_return true;
    }
    log::warn("observer control resubscribe failed after CLOSED — triggering reconnect");
    co_return false;
  }
  if (const auto channel = channel_id_from_sub_id(sub)) {
    const std::string id = channel->to_string();
    // The relay's CLOSED can cross our own unsubscribe on the way, so one for a channel already
    // given up is no error.
    if (!state.subscriptions.contains(*channel)) {
      log::debug("ignoring CLOSED for already-unsubscribed channel " + id);
      co_return true;
    }
    const auto filter = state.channel_filters.find(*channel);
    // Without its filter the request cannot be built again. Carrying on would leave the channel
    // listed as subscribed while no events come.
    if (filter == state.channel_filters.end()) {
      log::warn("missing filter for channel " + id + " after CLOSED — triggering reconnect (fail-closed)");
      co_return false;
    }
    // Keeps a relay that closes the channel each time from driving a tight loop of closing and
    // reopening. The jitter spreads out the wait.
    if (!state.reopen_at_once(*channel, link.now())) {
      const Instant at = link.now() + scale(kReopenAfterClose, link.jitter());
      log::warn("channel " + id + " closed again within " + log::seconds_1(kReopenAfterClose) + " — parking until ~" +
                decimal_1(seconds_until(at, link.now())) + "s");
      // Shares the map of the rate-limited channels, though no gate is armed, so other
      // subscriptions are not held up.
      state.rate_limited_pending[*channel] = at;
      co_return true;
    }
    // Copied because the call below suspends and is given the whole link; a reference into the map
    // could go stale meanwhile.
    const ChannelFilter copy = filter->second;
    if (co_await rerequest_channel(link, *channel, copy)) {
      state.subscriptions[*channel] = channel_sub_id(*channel);
      co_return true;
    }
    log::warn("channel " + id + " resubscribe failed after CLOSED — triggering reconnect");
    co_return false;
  }
  log::warn("CLOSED for unknown subscription " + sub + " — ignoring");
  co_return true;
}

}  // namespace

// Takes the frame by value because on_event, on_auth and on_closed hold references into it while
// suspended. It lives in this coroutine until they are done.
asio::awaitable<bool> handle_ws_message(Link& link, InboundFrame frame) {
  switch (frame.kind) {
    case InboundFrame::Kind::Ping:
      // The WebSocket layer answers every ping with a pong of the same
      // payload as soon as it is read; a failed pong breaks the socket and
      // surfaces as the next read's error.
    case InboundFrame::Kind::Pong:
    case InboundFrame::Kind::Binary:
      co_return true;
    case InboundFrame::Kind::Close:
      log::debug("relay sent Close frame");
      co_return false;
    case InboundFrame::Kind::Ended:
    case InboundFrame::Kind::Failed:
      co_return false;
    case InboundFrame::Kind::Unparsable:
      log::warn("failed to parse relay message: " + frame.error->message() + " — raw: " + frame.raw);
      co_return true;
    case InboundFrame::Kind::Message:
      break;
  }
  // frame_of sets the Message kind and the message together, so the dereference holds for its
  // frames.
  RelayMessage& message = *frame.message;
  if (auto* ev = std::get_if<RelayMessage::Event>(&message.value)) {
    co_return co_await on_event(link, *ev, std::move(frame.verdict));
  }
  if (const auto* ok = message.get_if<RelayMessage::Ok>()) co_return on_ok(link, *ok);
  if (const auto* eose = message.get_if<RelayMessage::Eose>()) {
    log::debug("EOSE for subscription " + eose->subscription_id);
    // Has to come before the answering test, which then tells whether the answer is complete. If
    // the channel is still answering, its events stay gathered.
    link.state.note_end_of_stored(eose->subscription_id);
    if (const auto channel = channel_id_from_sub_id(eose->subscription_id);
        channel && !link.state.answering(*channel)) {
      co_return release_stored_answer(link, *channel);
    }
    co_return true;
  }
  if (const auto* notice = message.get_if<RelayMessage::Notice>()) {
    on_notice(link, *notice);
    co_return true;
  }
  if (const auto* auth = message.get_if<RelayMessage::Auth>()) co_return co_await on_auth(link, *auth);
  if (const auto* closed = message.get_if<RelayMessage::Closed>()) co_return co_await on_closed(link, *closed);
  co_return true;
}

bool release_stored_answer(Link& link, const Uuid& channel) {
  auto events = link.state.take_stored_answer(channel);
  if (events.empty()) return true;
  // Going through the waiting list puts the answer behind events already held, and an event
  // without room stays there instead of being dropped. The limit in hand_on_live_event is not
  // applied here. With an empty list, 300 events and room for 100, 200 remain.
  for (auto& event : events) link.state.hold_for_room(channel, std::move(event));
  if (!hand_on_held(link)) return false;
  if (!link.state.awaiting_room.empty()) {
    log::debug("event channel full — " + std::to_string(link.state.awaiting_room.size()) +
               " event(s) of complete answers wait for room");
  }
  return true;
}

bool hand_on_held(Link& link) {
  BgState& state = link.state;
  while (!state.awaiting_room.empty()) {
    const auto& [channel, event] = state.awaiting_room.front();
    auto sent = link.events.try_send(VornEvent{event, channel, state.link_generation});
    // A full queue is the normal way to stop and gives true. The event is still at the front, so
    // the next call begins with it.
    if (!sent) return sent.error().reason == async::SendFailure::Full;
    // Removed after the send has succeeded. The references bound above point into this entry and
    // must not be used past here.
    state.pop_held();
  }
  return true;
}

asio::awaitable<bool> process_handshake_buffer(Link& link, std::vector<RelayMessage> buffer) {
  if (buffer.empty()) co_return true;
  log::debug("processing " + std::to_string(buffer.size()) + " buffered handshake message(s)");
  std::vector<InboundFrame> frames;
  frames.reserve(buffer.size());
  for (auto& message : buffer) {
    if (message.get_if<RelayMessage::Auth>() != nullptr) continue;
    // These frames have no verdict yet. Without the joint check below, on_event would send each
    // event to the pool by itself and wait for it.
    frames.push_back(frame_of(std::move(message)));
  }
  // Every check in one job, before any of the frames has an effect.
  // The vector stays in this frame while the job runs.
  co_await async::run_blocking(*link.runtime.pool, [frames = &frames] { check_events(*frames); });
  for (auto& frame : frames) {
    if (!co_await handle_ws_message(link, std::move(frame))) co_return false;
  }
  co_return true;
}

}  // namespace vorn::acp::relay
