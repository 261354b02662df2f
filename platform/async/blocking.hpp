#pragma once
// Running a blocking call (curl, CPU-heavy checks) on a thread pool from a
// coroutine.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"

namespace vorn::platform::async {

// Runs `fn()` on `pool` and resumes the caller on its own executor with the
// result. The call cannot be cancelled once it has started; a cancelled
// caller still waits for it (so `fn` may refer to the caller's frame), and
// its next wait then ends as cancelled.
template <class F>
awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // The pool's coroutine is kept apart from the caller's cancellation: it
  // could not stop the call anyway, and Asio's co_spawn rethrows the
  // cancellation of a coroutine that never suspended on the pool thread
  // when the call returns, which ends the process.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool,
        [f = std::move(fn)]() mutable -> awaitable<void> {
          f();
          co_return;
        },
        token);
  } else {
    // Wrapped in an optional: Asio needs a default-constructible result.
    auto result = co_await asio::co_spawn(
        pool, [f = std::move(fn)]() mutable -> awaitable<std::optional<R>> { co_return f(); }, token);
    co_return std::move(*result);
  }
}

// Runs `fn()` on `pool` without tying the caller to it: the result arrives
// on the returned one-shot (a void call sends std::monostate). A caller that
// stops waiting, say at a time limit, leaves the call running to its end and
// its result is dropped. An exception escaping `fn` drops the sender, so the
// receiver sees RecvError::Closed.
template <class F>
OneShotReceiver<detail::value_or_monostate<std::invoke_result_t<F&>>> spawn_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<detail::value_or_monostate<R>>();
  asio::post(pool, [tx = std::move(tx), f = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        (void)tx.send(std::monostate{});
      } else {
        (void)tx.send(f());
      }
    } catch (...) {
      // Reported to the receiver as the dropped sender.
    }
  });
  return std::move(rx);
}

}  // namespace vorn::platform::async
