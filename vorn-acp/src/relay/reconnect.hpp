#pragma once
// Repairing a lost link: quick tries first, then an endless ladder of
// growing delays. Both keep listening to the command queue.

#include <boost/asio/awaitable.hpp>

#include "vorn-acp/src/relay/commands.hpp"
#include "vorn-acp/src/relay/link.hpp"
#include "vorn-acp/src/relay/reconnect_policy.hpp"

namespace vorn::acp::relay {

enum class ReconnectOutcome { Reconnected, Exhausted, Stopped };

// Waits `delay` (already jittered) while recording the commands that arrive
// as intent. False on a Shutdown or a closed command queue.
boost::asio::awaitable<bool> wait_recording_intent(Link& link, Duration delay);
// The flat wait after a name-resolution failure: `d` jittered.
boost::asio::awaitable<bool> dns_flat_sleep(Link& link, Duration d);
// Five quick tries (1, 2, 4, 8 s apart, jittered).
boost::asio::awaitable<ReconnectOutcome> try_autonomous_reconnect(Link& link);
// The endless ladder from the stored rung; the first try is immediate.
boost::asio::awaitable<ReconnectOutcome> wait_for_reconnect(Link& link);
// The commands that queued up while the link was down, carried out in order.
boost::asio::awaitable<DrainOutcome> drain_post_reconnect(Link& link);

}  // namespace vorn::acp::relay
