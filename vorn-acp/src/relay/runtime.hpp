#pragma once
// What the relay link runs on: the pool for blocking work (signature checks,
// and HTTP requests unless they have threads of their own), the clock behind
// every delay and deadline, and the wall clock behind jitter, "since" times
// and signing. Tests swap in manual clocks.

#include <atomic>
#include <cstddef>

#include <boost/asio/thread_pool.hpp>

#include "platform/async/clock.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp::relay {

// Threads for the relay's HTTP requests. Requests wait on the network, not
// on the processor: with threads of their own, slow or abandoned requests
// (a burst of reactions to a relay that answers late) never hold up the
// blocking pool's work, such as checking the signatures of inbound events.
class RequestThreads {
 public:
  static constexpr std::size_t kDefaultThreads = 16;
  explicit RequestThreads(std::size_t threads = kDefaultThreads) : pool_(threads) {}
  ~RequestThreads() { stop(); }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  // Set once stop() has begun: requests still running end at their next
  // check, those still waiting for a thread are not sent.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Ends the requests and joins the threads; requests that never started are
  // dropped, so their callers (if any still wait) see them abandoned.
  void stop() {
    stopping_.store(true, std::memory_order_release);
    pool_.stop();
    pool_.join();
  }

 private:
  boost::asio::thread_pool pool_;
  std::atomic<bool> stopping_ = false;
};

struct LinkRuntime {
  boost::asio::thread_pool* pool = nullptr;
  // Where the REST client's requests run; on `pool` when null.
  RequestThreads* requests = nullptr;
  platform::async::Clock* clock = &platform::async::steady_clock();
  const platform::time::Clock* wall = &platform::time::system_clock();
  // Slots of the inbound event queue and of the control-frame queue
  // (event_channel_capacity_from of VORN_ACP_EVENT_BUFFER).
  std::size_t event_capacity = 256;
};

}  // namespace vorn::acp::relay
