/*
 * Carries out relay commands on a live link and restores its subscriptions after a reconnect.
 * resubscribe_after_reconnect first repeats what BgState says is wanted, then passes the commands
 * that came in meanwhile to drain_commands, which runs them and the rest of the channel through
 * execute_connected_command. When the rate gate or a failed send stops a subscription, the intent
 * stays in link.state for a later attempt. A false result from a subscription helper means a
 * failed send; being gated counts as success.
 */
#include "vorn-acp/src/relay/commands.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
namespace nostr = platform::nostr;
namespace json = platform::json;

namespace {

// The send result is dropped because each caller stops right afterwards, whether or not the frame
// went out.
asio::awaitable<void> send_close_frame(Link& link, ShutdownCause cause) {
  OutMessage close = shutdown_close(cause);
  (void)co_await ws_send_timeout(*link.socket, std::move(close));
}

asio::awaitable<bool> subscribe_live(Link& link, const command::Subscribe& sub) {
  BgState& state = link.state;
  const std::string id = sub.channel_id.to_string();
  if (const auto gate = state.check_rate_gate(link.now())) {
    log::debug("rate-gated: deferring REQ for channel " + id + " to rate_limited_pending");
    apply_command_to_state(state, sub, link.wall_now());
    state.rate_limited_pending[sub.channel_id] = *gate;
    co_return true;
  }
  // Fixed before the request goes out, so a failed send cannot move the start:
  // apply_command_to_state below leaves an existing entry alone.
  if (!state.channel_first_since.contains(sub.channel_id)) {
    const UnixTime now = link.wall_now();
    state.channel_first_since[sub.channel_id] = sub.since.value_or(state.startup_watermark.value_or(now < 0 ? 0 : now));
  }
  // The newest recorded time wins over the first start, so a repeated Subscribe does not ask for
  // the whole range again: with a first start of 700 and a newest of 900 it asks from 900.
  std::optional<UnixTime> start;
  if (auto newest = state.channel_newest.find(sub.channel_id); newest != state.channel_newest.end()) {
    start = newest->second;
  } else {
    start = state.channel_first_since.at(sub.channel_id);
  }
  if (co_await request_channel(link, sub.channel_id, sub.filter, start)) {
    state.subscriptions[sub.channel_id] = channel_sub_id(sub.channel_id);
    state.channel_filters[sub.channel_id] = sub.filter;
    state.rate_limited_pending.erase(sub.channel_id);
    state.resubscribe_retry.erase(sub.channel_id);
    co_return true;
  }
  log::warn("subscribe REQ failed for channel " + id + " — recording intent for reconnect");
  apply_command_to_state(state, sub, link.wall_now());
  co_return false;
}

asio::awaitable<void> unsubscribe_live(Link& link, const command::Unsubscribe& unsub) {
  BgState& state = link.state;
  if (auto it = state.subscriptions.find(unsub.channel_id); it != state.subscriptions.end()) {
    // The id is moved out first because erasing the entry destroys it. The entry goes whether or
    // not the CLOSE can be sent, so resubscribe_after_reconnect will not ask for this channel
    // again.
    std::string sub_id = std::move(it->second);
    state.subscriptions.erase(it);
    OutMessage close = OutText{"[\"CLOSE\"," + json::dump(json::Json(sub_id)) + "]"};
    (void)co_await ws_send_timeout(*link.socket, std::move(close));
    log::debug("unsubscribed from channel " + unsub.channel_id.to_string());
  }
  state.clear_channel_state(unsub.channel_id);
}

asio::awaitable<bool> membership_live(Link& link) {
  BgState& state = link.state;
  // Set before the gate check and the send, so that a reconnect repeats the request even if this
  // attempt is deferred or fails.
  state.membership_wanted = true;
  if (state.check_rate_gate(link.now())) {
    log::debug("rate-gated: deferring membership subscription");
    state.membership_rate_limited = true;
    co_return true;
  }
  const std::optional<UnixTime> start = state.membership_newest ? state.membership_newest : state.startup_watermark;
  if (co_await request_membership(link, start)) {
    state.membership_rate_limited = false;
    // With no newest time and a watermark of 100, the request starts from 100 and 100 becomes the
    // newest; with neither, both stay empty.
    if (!state.membership_newest) state.membership_newest = start;
    co_return true;
  }
  log::warn("membership subscribe REQ failed — recording intent for reconnect");
  // The flag marks a request still owed, so it is set after a failed send as well as behind a
  // closed gate.
  state.membership_rate_limited = true;
  co_return false;
}

asio::awaitable<bool> observer_control_live(Link& link) {
  BgState& state = link.state;
  state.observer_control_wanted = true;
  if (state.check_rate_gate(link.now())) {
    log::debug("rate-gated: deferring observer control subscription");
    state.observer_control_rate_limited = true;
    co_return true;
  }
  if (co_await send_observer_control_subscribe(*link.socket, link.own_pubkey, link.wall_now())) {
    state.observer_control_rate_limited = false;
    co_return true;
  }
  log::warn("observer control subscribe REQ failed — recording intent for reconnect");
  state.observer_control_rate_limited = true;
  co_return false;
}

// Observer frames are parked when they cannot be sent; events of other kinds are dropped when
// gated or when the send fails. Nothing is returned, so a failed publish does not make
// drain_commands treat the link as failed.
asio::awaitable<void> publish_live(Link& link, const EventPtr& event) {
  BgState& state = link.state;
  const bool gated = state.check_rate_gate(link.now()).has_value();
  if (event->kind == kObserverFrameKind) {
    // Behind frames already parked, so frames keep their order.
    if (gated || !state.gated_observer_pending.empty()) {
      log::debug("rate-gated: parking observer frame for paced drain",
                 {{"pending", state.gated_observer_pending.size()}});
      state.park_gated_observer_frame(event);
      co_return;
    }
    if (co_await send_publish_event_frame(link, *event)) {
      state.track_observer_in_flight(event);
    } else {
      state.park_gated_observer_frame(event);
    }
    co_return;
  }
  if (gated) {
    log::debug("rate-gated: dropping ephemeral PublishEvent (typing indicator)");
    co_return;
  }
  (void)co_await send_publish_event_frame(link, *event);
}

// These are the commands that send a REQ and so are followed by a pause in drain_commands;
// publishes and the CLOSE of an Unsubscribe are not.
bool is_subscription_command(const RelayCommand& c) {
  return std::holds_alternative<command::Subscribe>(c) || std::holds_alternative<command::SubscribeMembership>(c) ||
         std::holds_alternative<command::SubscribeObserverControl>(c);
}

// Commands are recorded in arrival order because later ones override earlier ones: a Subscribe
// followed by an Unsubscribe of the same channel must leave no subscription.
void retain_held(Link& link, std::deque<RelayCommand>& held) {
  for (auto& c : held) {
    if (std::holds_alternative<command::Reconnect>(c) || std::holds_alternative<command::Shutdown>(c)) continue;
    retain_failed_command_intent(link.state, c, link.wall_now());
  }
  held.clear();
}

}  // namespace

// True says only that the socket send succeeded, not that the relay accepted the event.
asio::awaitable<bool> send_publish_event_frame(Link& link, const nostr::Event& event) {
  OutMessage frame = OutText{"[\"EVENT\"," + nostr::to_json(event) + "]"};
  auto sent = co_await ws_send_timeout(*link.socket, std::move(frame));
  if (sent) co_return true;
  log::warn("failed to publish event: " + sent.error().message());
  co_return false;
}

// False means a subscription REQ could not be sent. Reconnect and Shutdown fall through and do
// nothing here, so a caller has to handle them first, as drain_commands does.
asio::awaitable<bool> execute_connected_command(Link& link, RelayCommand command) {
  if (auto* sub = std::get_if<command::Subscribe>(&command)) co_return co_await subscribe_live(link, *sub);
  if (auto* unsub = std::get_if<command::Unsubscribe>(&command)) {
    co_await unsubscribe_live(link, *unsub);
    co_return true;
  }
  if (std::holds_alternative<command::SubscribeMembership>(command)) co_return co_await membership_live(link);
  if (std::holds_alternative<command::SubscribeObserverControl>(command))
    co_return co_await observer_control_live(link);
  if (auto* publish = std::get_if<command::PublishEvent>(&command)) {
    if (publish->event) co_await publish_live(link, publish->event);
    co_return true;
  }
  if (auto* mark = std::get_if<command::SetStartupWatermark>(&command)) {
    apply_command_to_state(link.state, command, link.wall_now());
    log::debug("startup watermark set to " + std::to_string(mark->time));
  }
  co_return true;
}

// Waits while still listening for commands, which are appended to `held` in arrival order. False
// means the caller must stop.
asio::awaitable<bool> pacing_sleep(Link& link, Duration d, std::deque<RelayCommand>& held) {
  async::Clock& clock = *link.runtime.clock;
  // Fixed once before the loop, so commands arriving during the pause do not lengthen it.
  const Instant until = clock.now() + d;
  for (;;) {
    auto r = co_await async::select(async::recv(link.commands), async::deadline(clock, until));
    if (r.index() == 1) co_return true;
    if (r.index() == 2) co_return false;
    auto next = std::move(std::get<0>(r));
    if (!next) co_return false;
    // Shutdown is acted on at once, ahead of the commands already held.
    if (auto* stop = std::get_if<command::Shutdown>(&*next)) {
      log::debug("shutdown received during post-reconnect pacing", {{"cause", cause_name(stop->cause)}});
      co_await send_close_frame(link, stop->cause);
      co_return false;
    }
    held.push_back(std::move(*next));
  }
}

// Held commands run before the channel is read because they were taken from it earlier; pauses in
// here append to the same deque, which keeps that order.
asio::awaitable<DrainOutcome> drain_commands(Link& link, std::deque<RelayCommand> held) {
  bool failed = false;
  for (;;) {
    RelayCommand next;
    if (!held.empty()) {
      next = std::move(held.front());
      held.pop_front();
    } else {
      auto taken = link.commands.try_recv();
      if (!taken) {
        if (taken.error().kind == async::RecvError::Empty) co_return failed ? DrainOutcome::Failed : DrainOutcome::Done;
        co_return DrainOutcome::Stop;
      }
      next = std::move(*taken);
    }

    // After a failed send nothing but a close frame goes out. The loop still runs until the
    // channel is empty, so the remaining commands are recorded as intent before Failed is
    // returned.
    if (failed) {
      if (auto* stop = std::get_if<command::Shutdown>(&next)) {
        co_await send_close_frame(link, stop->cause);
        co_return DrainOutcome::Stop;
      }
      if (!std::holds_alternative<command::Reconnect>(next))
        retain_failed_command_intent(link.state, next, link.wall_now());
      continue;
    }
    if (std::holds_alternative<command::Reconnect>(next)) {
      log::debug("drained stale Reconnect after reconnect");
      continue;
    }
    if (auto* stop = std::get_if<command::Shutdown>(&next)) {
      log::debug("shutdown received during post-reconnect drain", {{"cause", cause_name(stop->cause)}});
      co_await send_close_frame(link, stop->cause);
      co_return DrainOutcome::Stop;
    }
    // Both values are taken before the command runs: `next` is moved from by the call, and a
    // subscription met by a closed gate sends no REQ and so needs no pause.
    const bool paced = is_subscription_command(next);
    const bool gate_clear = !link.state.check_rate_gate(link.now()).has_value();
    if (!co_await execute_connected_command(link, std::move(next))) {
      log::warn("send failed during post-reconnect drain — recording remaining commands as intent");
      failed = true;
      continue;
    }
    if (paced && gate_clear && !co_await pacing_sleep(link, kPacing, held)) co_return DrainOutcome::Stop;
  }
}

asio::awaitable<DrainOutcome> resubscribe_after_reconnect(Link& link) {
  BgState& state = link.state;
  // Entries from the previous link are dropped because each subscribed channel is requested or
  // parked afresh below.
  state.rate_limited_pending.clear();
  state.resubscribe_retry.clear();
  std::deque<RelayCommand> held;

  // The ids are copied so that no iterator into the map is held across a co_await.
  std::vector<Uuid> channels;
  channels.reserve(state.subscriptions.size());
  for (const auto& [channel, sub] : state.subscriptions) channels.push_back(channel);
  if (!channels.empty())
    log::info("resubscribing to " + std::to_string(channels.size()) + " channel(s) after reconnect");

  for (const Uuid& channel : channels) {
    const std::string id = channel.to_string();
    // Checked for each channel, as the gate can close midway: if it closes after two of five
    // channels and stays closed, the other three are parked without a send.
    if (const auto gate = state.check_rate_gate(link.now())) {
      log::debug("rate-gated mid-resubscribe: parking channel " + id + " in rate_limited_pending");
      state.rate_limited_pending[channel] = *gate;
      continue;
    }
    const auto filter = state.channel_filters.find(channel);
    if (filter == state.channel_filters.end()) {
      log::warn("missing filter for channel " + id + " — skipping resubscribe (fail-closed)");
      state.resubscribe_retry.insert(channel);
      continue;
    }
    const ChannelFilter copy = filter->second;
    if (!co_await rerequest_channel(link, channel, copy)) {
      log::warn("failed to resubscribe channel " + id + " after reconnect — parking for retry");
      // One failed channel is left for retry and the loop goes on, whereas a failed membership or
      // observer request below ends the whole run as Failed.
      state.resubscribe_retry.insert(channel);
      continue;
    }
    if (!co_await pacing_sleep(link, kPacing, held)) co_return DrainOutcome::Stop;
  }

  if (state.membership_wanted) {
    if (state.check_rate_gate(link.now())) {
      log::debug("rate-gated: parking membership resubscribe after reconnect");
      state.membership_rate_limited = true;
    } else {
      if (!state.subscriptions.empty() && !co_await pacing_sleep(link, kPacing, held)) co_return DrainOutcome::Stop;
      if (co_await request_membership(link, membership_start(state))) {
        state.note_membership_replay_requested();
        state.membership_rate_limited = false;
      } else {
        log::warn("failed to resubscribe membership after reconnect");
        // The deque is local, so commands held during the pauses would be lost on this return if
        // they were not recorded first.
        retain_held(link, held);
        co_return DrainOutcome::Failed;
      }
    }
  }

  if (state.observer_control_wanted) {
    if (state.check_rate_gate(link.now())) {
      log::debug("rate-gated: parking observer control resubscribe after reconnect");
      state.observer_control_rate_limited = true;
    } else {
      if (!co_await pacing_sleep(link, kPacing, held)) co_return DrainOutcome::Stop;
      if (co_await send_observer_control_subscribe(*link.socket, link.own_pubkey, link.wall_now())) {
        state.observer_control_rate_limited = false;
      } else {
        log::warn("failed to resubscribe observer controls after reconnect");
        retain_held(link, held);
        co_return DrainOutcome::Failed;
      }
    }
  }

  // Held commands run only now, on top of the restored subscriptions: an Unsubscribe that came
  // during a pause closes the channel just requested again.
  co_return co_await drain_commands(link, std::move(held));
}

}  // namespace vorn::acp::relay
