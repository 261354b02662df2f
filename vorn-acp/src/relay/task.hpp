#pragma once
// The relay task: the one task that owns the link, from the first
// authenticated connection until it is told to stop.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-acp/src/relay/link.hpp"

namespace vorn::acp::relay {

inline constexpr std::chrono::seconds kPingPeriod{30};
inline constexpr std::chrono::seconds kPongGrace{10};
inline constexpr std::chrono::seconds kStableLink{60};

// `link` holds the authenticated socket; `handshake` what arrived while
// authenticating. Runs until a Shutdown command, the command queue closing,
// or a reconnect reporting a stop.
boost::asio::awaitable<void> run_background_task(std::unique_ptr<Link> link, std::vector<RelayMessage> handshake);

}  // namespace vorn::acp::relay
