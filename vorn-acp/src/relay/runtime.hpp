#pragma once
// What the relay link runs on: the pool for blocking work (HTTP requests,
// signature checks), the clock behind every delay and deadline, and the wall
// clock behind jitter, "since" times and signing. Tests swap in manual clocks.

#include <boost/asio/thread_pool.hpp>

#include "platform/async/clock.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp::relay {

struct LinkRuntime {
  boost::asio::thread_pool* pool = nullptr;
  platform::async::Clock* clock = &platform::async::steady_clock();
  const platform::time::Clock* wall = &platform::time::system_clock();
  // Slots of the inbound event queue and of the control-frame queue
  // (event_channel_capacity_from of VORN_ACP_EVENT_BUFFER).
  std::size_t event_capacity = 256;
};

}  // namespace vorn::acp::relay
