#pragma once
// Bounding an awaitable by a time limit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/asio.hpp"

namespace vorn::platform::async {

struct TimeoutError {
  std::chrono::milliseconds limit{};
  // "timed out after 250 ms" / "timed out after 30 s"
  std::string message() const;
};

std::string format_duration(std::chrono::milliseconds d);

inline std::string TimeoutError::message() const {
  return "timed out after " + format_duration(limit);
}

inline std::string format_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Runs `op` for at most `limit`. When the limit passes first, `op` receives
// terminal cancellation and the result is a TimeoutError; the call returns
// only after `op` has finished, so `op` must honour cancellation (Asio's own
// operations do). An operation that does not would hold the caller until it
// ends on its own.
namespace detail {
// Asio hands a default-constructed T to a losing or failing branch; an
// optional lifts that requirement from the caller's type.
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

template <class T>
awaitable<std::expected<T, TimeoutError>> with_timeout(
    awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if constexpr (std::is_void_v<T>) {
    auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::expected<void, TimeoutError>{};
  } else {
    auto result = co_await (detail::as_optional(std::move(op)) ||
                            timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) {
      co_return std::expected<T, TimeoutError>{std::move(*std::get<0>(result))};
    }
  }
  co_return std::unexpected(TimeoutError{limit_ms});
}

}  // namespace vorn::platform::async
