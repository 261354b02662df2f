#pragma once
// Carrying commands out on a live link, and bringing a new link back to the
// recorded intent after a reconnect.

#include <deque>

#include <boost/asio/awaitable.hpp>

#include "vorn-acp/src/relay/link.hpp"

namespace vorn::acp::relay {

inline constexpr std::chrono::milliseconds kPacing{125};

enum class DrainOutcome { Done, Failed, Stop };

// False when a subscription REQ was not sent (the link is then to be
// treated as lost); a failed publish or CLOSE is not.
boost::asio::awaitable<bool> execute_connected_command(Link& link, RelayCommand command);
boost::asio::awaitable<bool> send_publish_event_frame(Link& link, const platform::nostr::Event& event);
// Waits `d` (unjittered) while taking commands into `held`, in arrival
// order. False on a Shutdown (answered with its close frame, the link being
// live) or a closed command queue.
boost::asio::awaitable<bool> pacing_sleep(Link& link, Duration d, std::deque<RelayCommand>& held);
// Held commands first, then what the queue holds now, without waiting.
boost::asio::awaitable<DrainOutcome> drain_commands(Link& link, std::deque<RelayCommand> held);
// Re-sends every recorded subscription, paced, then drains the commands
// that queued up meanwhile.
boost::asio::awaitable<DrainOutcome> resubscribe_after_reconnect(Link& link);

}  // namespace vorn::acp::relay
