#pragma once
// Bounding an awaitable by a time limit.

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

struct TimeoutError {
  TimeoutError(std::chrono::milliseconds l = {}) : limit(l) {}
  std::chrono::milliseconds limit{};
  // "timed out after 250 ms" / "timed out after 30 s"
  std::string message() const;
};

std::string format_duration(std::chrono::milliseconds d);

inline std::string TimeoutError::message() const { return "timed out after " + format_duration(limit); }

inline std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Runs `op` for at most `limit` on `clock`. When the limit passes first,
// `op` is cancelled and the result is a TimeoutError; the call returns only
// after `op` has ended, so `op` must honour cancellation (the waits of this
// library and Asio's own operations do). When `op` finishes as the limit
// passes, its result wins. A cancelled caller also gets a TimeoutError.
template <class T>
[[nodiscard]] awaitable<vorn::Result<T, TimeoutError>> with_timeout(Clock& clock, awaitable<T> op,
                                                                    Clock::duration limit) {
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto r = co_await select(std::move(op), after(clock, limit));
  if (r.index() == 0) {
    if constexpr (std::is_void_v<T>) {
      co_return vorn::Result<void, TimeoutError>{};
    } else {
      co_return vorn::Result<T, TimeoutError>(std::move(std::get<0>(r)));
    }
  }
  co_return std::unexpected(TimeoutError(limit_ms));
}

// On the process's steady clock.
template <class T>
[[nodiscard]] awaitable<vorn::Result<T, TimeoutError>> with_timeout(awaitable<T> op, Clock::duration limit) {
  return with_timeout(steady_clock(), std::move(op), limit);
}

}  // namespace vorn::platform::async
