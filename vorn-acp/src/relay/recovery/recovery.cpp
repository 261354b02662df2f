/*
 * Asks the relay again for subscriptions that carry a replay mark, one at a time and with a pause
 * after each request. replay_deadline says when the next request may go out, ready waits for that
 * time and for room in the event queue, and recover_one checks the conditions anew and sends. The
 * link state holds the marks, the last attempt per subscription and the end of the pause.
 */
#include "vorn-acp/src/relay/recovery/recovery.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay::recovery {

namespace async = platform::async;

namespace {

constexpr std::string_view kRecoveryLogTarget = "vorn_acp::relay::recovery";

bool queue_has_room(const EventSender& events) {
  return !events.is_closed() && events.free_slots() >= replay_room(events.capacity());
}

}  // namespace

std::string subscription_id(const RecoveryTarget& target) {
  if (const auto* channel = std::get_if<Channel>(&target)) return channel_sub_id(channel->id);
  return std::string(kMembershipSubId);
}

// Takes turns: a target never tried beats a tried one, and among tried ones the oldest attempt
// wins. With A tried at 10 s, B at 4 s and C never, C is picked; once C has been tried at 12 s, B
// is next.
std::optional<RecoveryTarget> next_channel(const BgState& state) {
  std::optional<RecoveryTarget> best;
  std::optional<Instant> best_key;
  bool best_never = false;
  auto consider = [&](RecoveryTarget candidate) {
    const auto at = state.last_recovery_attempt.find(subscription_id(candidate));
    const bool never = at == state.last_recovery_attempt.end();
    bool better = false;
    if (!best) {
      better = true;
    } else if (never) {
      better = !best_never;
    } else {
      better = !best_never && at->second < *best_key;
    }
    if (!better) return;
    best = std::move(candidate);
    best_never = never;
    best_key = never ? std::nullopt : std::optional<Instant>(at->second);
  };
  for (const auto& [channel, mark] : state.channel_replay_from) {
    if (!state.subscriptions.contains(channel) || !state.channel_filters.contains(channel) ||
        state.rate_limited_pending.contains(channel) || state.resubscribe_retry.contains(channel)) {
      continue;
    }
    consider(Channel{channel});
  }
  // Considered last, so on a tie the membership loses to a channel.
  if (state.membership_wanted && !state.membership_rate_limited && state.membership_replay_from) consider(Membership{});
  return best;
}

std::optional<Instant> replay_deadline(BgState& state, Instant now) {
  if (!next_channel(state)) return std::nullopt;
  // The latest time wins: now 100 s, pause until 103 s and gate until 105 s give 105 s.
  Instant at = state.recovery_not_before.value_or(now);
  if (const auto gate = state.check_rate_gate(now)) at = std::max(at, *gate);
  return std::max(at, now);
}

// Half the capacity, rounded up: 5 slots need 3 free, and 1 slot needs 1.
std::size_t replay_room(std::size_t capacity) { return capacity - capacity / 2; }

asio::awaitable<void> ready(async::Clock& clock, Instant deadline, EventSender& events) {
  co_await async::sleep_until(clock, deadline);
  // The slots go back as the reservation ends. (No co_await inside the
  // condition: GCC 12 destroys such a temporary even when the frame never ran.)
  auto room = co_await events.reserve(replay_room(events.capacity()));
  if (room.has_value()) co_return;
  // A closed queue never gets room: wait until the wait is abandoned.
  co_await async::sleep_until(clock, Instant::max());
}

asio::awaitable<void> recover_one(Link& link) {
  BgState& state = link.state;
  const Instant now = link.now();
  if (!queue_has_room(link.events)) co_return;
  if (state.recovery_not_before && *state.recovery_not_before > now) co_return;
  if (state.check_rate_gate(now)) co_return;
  const auto target = next_channel(state);
  if (!target) co_return;
  const std::string sub = subscription_id(*target);
  // Noted before the send, so a target whose send fails also goes to the back of the line.
  state.last_recovery_attempt[sub] = now;
  platform::log::info(kRecoveryLogTarget, "attempting targeted overflow replay", {{"subscription", sub}});
  if (std::holds_alternative<Membership>(*target)) {
    if (co_await request_membership(link, membership_start(state))) {
      state.note_membership_replay_requested();
    }
  } else {
    const Uuid channel = std::get<Channel>(*target).id;
    const auto filter = state.channel_filters.find(channel);
    if (filter != state.channel_filters.end()) {
      const ChannelFilter copy = filter->second;
      (void)co_await rerequest_channel(link, channel, copy);
    }
  }
  // The clock is read again because the send may have taken time; the pause applies after a failed
  // send too.
  state.recovery_not_before = link.now() + kReplayPause;
}

}  // namespace vorn::acp::relay::recovery
