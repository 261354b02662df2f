#pragma once
// Running a coroutine to completion from synchronous code (a program's main,
// a test).

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/invariant/invariant.hpp"

namespace vorn::platform::async {

// Spawns `task` on `ctx`, runs `ctx` until the task has finished and returns
// its result. Other work left on `ctx` (a connection's reader, a detached
// task) stays queued for the next run. Our coroutines throw nothing; an exception escaping one is a
// bug and ends the process with status 101.
template <class T>
T block_on(asio::io_context& ctx, awaitable<T> task) {
  std::exception_ptr error;
  bool finished = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  asio::co_spawn(
      ctx,
      [&result, &finished, t = std::move(task)]() mutable -> awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          (void)result;  // captured for the other branch only
          co_await std::move(t);
        } else {
          result.emplace(co_await std::move(t));
        }
        finished = true;
      },
      [&error, &ctx](std::exception_ptr e) {
        error = e;
        ctx.stop();
      });
  ctx.restart();
  ctx.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      invariant::fail(std::string("uncaught exception in a task: ") + e.what());
    } catch (...) {
      invariant::fail("uncaught exception in a task");
    }
  }
  if (!finished) invariant::fail("task did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vorn::platform::async
