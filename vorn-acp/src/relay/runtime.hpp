#pragma once
// What the relay link runs on: the pool for blocking work (signature checks,
// and HTTP requests unless they have threads of their own), the clock behind
// every delay and deadline, and the wall clock behind jitter, "since" times
// and signing. Tests swap in manual clocks.

#include <chrono>
#include <cstddef>

#include <boost/asio/thread_pool.hpp>

#include "platform/async/blocking_threads.hpp"
#include "platform/async/clock.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp::relay {

// Threads for the relay's HTTP requests. Requests wait on the network, not
// on the processor: with threads of their own, slow or abandoned requests
// (a burst of reactions to a relay that answers late) never hold up the
// blocking pool's work, such as checking the signatures of inbound events.
// Beyond the `kept` threads (started up front by the caller), one starts
// only when a request finds every thread busy, up to kRequestThreads, and
// ends again once it has had no request for kRequestThreadIdle, so an idle
// harness keeps a few of them (each holds its stack) after a burst too. A
// request that finds no thread to be had is dropped: its caller sees it
// abandoned, as a request cut off by the stop.
inline constexpr std::size_t kRequestThreads = 16;
inline constexpr std::chrono::seconds kRequestThreadIdle{10};
platform::async::BlockingThreadsOptions request_thread_options(
    std::size_t kept, platform::async::Clock& clock = platform::async::steady_clock());

struct LinkRuntime {
  boost::asio::thread_pool* pool = nullptr;
  // Where the REST client's requests run; on `pool` when null.
  platform::async::BlockingThreads* requests = nullptr;
  platform::async::Clock* clock = &platform::async::steady_clock();
  const platform::time::Clock* wall = &platform::time::system_clock();
  // Slots of the inbound event queue and of the control-frame queue
  // (event_channel_capacity_from of VORN_ACP_EVENT_BUFFER).
  std::size_t event_capacity = 256;
};

}  // namespace vorn::acp::relay
