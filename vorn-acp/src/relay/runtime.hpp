#pragma once
// What the relay link runs on: the pool for blocking work (signature checks,
// and HTTP requests unless they have threads of their own), the clock behind
// every delay and deadline, and the wall clock behind jitter, "since" times
// and signing. Tests swap in manual clocks.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "platform/async/clock.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp::relay {

// Threads for the relay's HTTP requests. Requests wait on the network, not
// on the processor: with threads of their own, slow or abandoned requests
// (a burst of reactions to a relay that answers late) never hold up the
// blocking pool's work, such as checking the signatures of inbound events.
// Beyond the threads started up front, one is started only when a request
// finds every thread busy, up to the limit, so an idle harness keeps a few
// of them instead of the whole set (each holds its stack).
class RequestThreads {
 public:
  static constexpr std::size_t kDefaultThreads = 16;
  explicit RequestThreads(std::size_t threads = kDefaultThreads) : limit_(threads < 1 ? 1 : threads) {}
  // Starts threads until `count` are running (at most the limit), so that
  // a burst of requests does not wait for threads to be made. A thread that
  // cannot be had is left out.
  void start(std::size_t count);
  ~RequestThreads() { stop(); }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `job` on a request thread: an idle one, a new one while fewer than
  // the limit run, or else the first to become free. After stop() the job
  // is dropped without running.
  void post(std::move_only_function<void()> job);
  // Set once stop() has begun: requests still running end at their next
  // check, those still waiting for a thread are not sent.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Ends the requests and joins the threads; requests that never started are
  // dropped, so their callers (if any still wait) see them abandoned.
  void stop();
  // Threads started so far, and those of them waiting for a job.
  std::size_t started() const;
  std::size_t idle() const;

 private:
  void work();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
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
