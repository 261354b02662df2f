#pragma once
// Test fixture of platform/async: an io_context run by hand and a manual
// clock, with coroutines started in the background and their results kept.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "platform/async/async.hpp"

namespace vorn::platform::async::testing {

using namespace std::chrono_literals;

// Where a started coroutine leaves its result.
template <class T>
struct Outcome {
  std::optional<detail::value_or_monostate<T>> value;
  bool done() const { return value.has_value(); }
  auto& get() { return *value; }
};

class AsyncTest : public ::testing::Test {
 protected:
  // The clock outlives the context: a task dropped with the context may
  // still hold one of its alarms.
  ManualClock clock;
  asio::io_context ctx;

  asio::any_io_executor ex() { return ctx.get_executor(); }

  // Starts `task` and runs what is ready; the outcome fills in when it ends.
  template <class T>
  std::shared_ptr<Outcome<T>> start(awaitable<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    asio::co_spawn(ctx, keep(std::move(task), out), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a test task threw: " << detail::exception_text(e);
    });
    run();
    return out;
  }

  void run() { run_ready(ctx); }
  void advance(Clock::duration d) { run_for(ctx, clock, d); }

 private:
  template <class T>
  static awaitable<void> keep(awaitable<T> task, std::shared_ptr<Outcome<T>> out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(task));
    }
  }
};

}  // namespace vorn::platform::async::testing
