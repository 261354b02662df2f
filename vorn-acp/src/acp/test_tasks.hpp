#pragma once
// Test fixture of the ACP client tests: coroutines started on an io_context
// run by hand, their results kept until the test takes them, and the lines
// written into a pipe read back without waiting.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"

namespace vorn::acp::testing {

// The whole lines written to the pipe `fd` so far; a line not yet ended
// stays in `pending` for the next call.
inline std::vector<std::string> read_lines(int fd, std::string& pending) {
  std::vector<std::string> lines;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    lines.push_back(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  return lines;
}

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
