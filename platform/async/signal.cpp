/*
 * Turns the delivery of one process signal into the result of a coroutine, with failures returned
 * as values.
 */
#include "platform/async/signal.hpp"

#include <boost/asio/signal_set.hpp>

#include "platform/result/result.hpp"

namespace vorn::platform::async {

awaitable<vorn::Result<int, SignalError>> wait_signal(int signo) {
  // Lives in the coroutine frame, so leaving by any path, errors included, ends the registration.
  asio::signal_set set(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  set.add(signo, ec);
  if (ec) {
    co_return std::unexpected(
        SignalError("could not register a handler for signal " + std::to_string(signo) + ": " + ec.message()));
  }
  auto [wait_ec, got] = co_await set.async_wait(use_nothrow);
  if (wait_ec) {
    co_return std::unexpected(
        SignalError("waiting for signal " + std::to_string(signo) + " failed: " + wait_ec.message()));
  }
  co_return got;
}

}  // namespace vorn::platform::async
