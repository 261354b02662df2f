#pragma once
// Targeted overflow replay: a subscription whose events were dropped because
// the main loop's queue was full is requested again, from its oldest dropped
// event, one subscription at a time.

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn-acp/src/relay/link.hpp"

namespace vorn::acp::relay::recovery {

inline constexpr std::chrono::seconds kReplayPause{5};

struct Membership {
  bool operator==(const Membership&) const = default;
};
struct Channel {
  Uuid id;
  bool operator==(const Channel&) const = default;
};
using RecoveryTarget = std::variant<Membership, Channel>;

std::string subscription_id(const RecoveryTarget& target);

// Marked, subscribed, not parked; the never or least recently replayed first.
std::optional<RecoveryTarget> next_channel(const BgState& state);
// When the next replay may start: the later of the replay pause and a gate in
// force; nothing when there is no target.
std::optional<Instant> replay_deadline(BgState& state, Instant now);
// Half the queue's capacity (rounded up).
std::size_t replay_room(std::size_t capacity);
// Completes once `deadline` has come and half the event queue was free at one
// moment (nothing is taken). Never completes on a closed queue.
boost::asio::awaitable<void> ready(platform::async::Clock& clock, Instant deadline, EventSender& events);
// One replay attempt; the pause starts whatever its outcome.
boost::asio::awaitable<void> recover_one(Link& link);

}  // namespace vorn::acp::relay::recovery
