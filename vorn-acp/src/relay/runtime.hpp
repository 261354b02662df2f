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
};

}  // namespace vorn::acp::relay
