#pragma once
// Test fixture of the ACP client tests: coroutines started on an io_context
// run by hand, their results kept until the test takes them.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"

namespace vorn::acp::testing {

template <class T>
using Slot = std::shared_ptr<std::optional<T>>;

class TaskTest : public ::testing::Test {
 protected:
  asio::io_context ctx;

  template <class T>
  Slot<T> start(platform::async::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        ctx,
        [t = std::move(task), slot]() mutable -> platform::async::awaitable<void> {
          slot->emplace(co_await std::move(t));
        },
        asio::detached);
    run();
    return slot;
  }
  // Runs what is ready, the reactor included, without waiting.
  void run() {
    ctx.restart();
    for (int i = 0; i < 5; ++i) ctx.poll();
  }
  // Runs until the task has ended (in real time: child processes and pipes
  // take their own time).
  template <class T>
  T finish(const Slot<T>& slot, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!slot->has_value() && std::chrono::steady_clock::now() < until) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(2));
    }
    if (!slot->has_value()) {
      ADD_FAILURE() << "the task did not finish";
      std::abort();
    }
    return std::move(**slot);
  }
};

}  // namespace vorn::acp::testing
