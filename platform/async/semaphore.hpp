#pragma once
// Counting semaphore with first-come first-served waiters. A permit gives
// itself back when destroyed, from any thread (a permit may travel with
// work onto a thread pool). Copies of a Semaphore share the same permits.
//
//   async::Semaphore limit(4);
//   auto permit = co_await limit.acquire_for(clock, 100ms);  // Timeout
//   co_await run_blocking(pool, [p = std::move(*permit)] { ... });

#include <cstddef>
#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

namespace detail {
struct SemaphoreState;
}

struct AcquireError {
  enum Kind {
    NoPermit,  // try_acquire only
    Closed,
    Timeout,
    Cancelled,
  };
  AcquireError(Kind k) : kind(k) {}
  Kind kind;
  bool operator==(const AcquireError&) const = default;
  std::string message() const;
};

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&&) noexcept;
  ~SemaphorePermit();
  explicit operator bool() const { return st_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st);
  std::shared_ptr<detail::SemaphoreState> st_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  [[nodiscard]] vorn::Result<SemaphorePermit, AcquireError> try_acquire();
  [[nodiscard]] awaitable<vorn::Result<SemaphorePermit, AcquireError>> acquire();
  // Gives up with Timeout once `limit` has passed on `clock`.
  [[nodiscard]] awaitable<vorn::Result<SemaphorePermit, AcquireError>> acquire_for(Clock& clock, Clock::duration limit);

  std::size_t available() const;
  // Waiting and later acquires fail with Closed; permits already out stay
  // valid.
  void close();

 private:
  [[nodiscard]] awaitable<vorn::Result<SemaphorePermit, AcquireError>> acquire_until(Clock* clock,
                                                                                     Clock::time_point at);
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace vorn::platform::async
