#pragma once
// Running a blocking call (curl, CPU-heavy checks) on a thread pool from a
// coroutine.

#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"

namespace vorn::platform::async {

// Runs `fn()` on `pool` and resumes the caller on its own executor with the
// result. The call cannot be cancelled once it has started; a cancelled
// caller still waits for it.
template <class F>
awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool, [f = std::move(fn)]() mutable -> awaitable<void> { f(); co_return; },
        asio::use_awaitable);
  } else {
    // Wrapped in an optional: Asio needs a default-constructible result.
    auto result = co_await asio::co_spawn(
        pool,
        [f = std::move(fn)]() mutable -> awaitable<std::optional<R>> { co_return f(); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace vorn::platform::async
