#pragma once
// Waiting for a process signal (SIGTERM, SIGINT) from a task, so that the
// task can turn it into a watch value or a queue item.
//
//   auto sig = co_await async::wait_signal(SIGTERM);
//   if (sig) cause_tx.send(ShutdownCause::Terminated);

#include <string>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

struct SignalError {
  explicit SignalError(std::string d) : detail(std::move(d)) {}
  std::string detail;
  std::string message() const { return detail; }
};

// Registers a handler for `signo` and waits for one delivery; the signal
// number, or why the handler could not be registered or the wait failed
// (also when the wait was cancelled). The handler is removed on return.
[[nodiscard]] awaitable<vorn::Result<int, SignalError>> wait_signal(int signo);

}  // namespace vorn::platform::async
