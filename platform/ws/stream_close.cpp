/*
 * Sends a WebSocket close frame through Beast and waits for the closing handshake, or registers a
 * callback that can fire sooner, once the frame is written.
 */
#include "platform/ws/stream_impl.hpp"

namespace vorn::platform::ws::detail {

asio::awaitable<error_code> write_close(WsStream& s, std::uint16_t code, const std::string& reason) {
  boost::beast::websocket::close_reason cr;
  // With close_no_status the frame goes out empty and any reason is dropped.
  if (code != close_no_status) {
    cr.code = code;
    cr.reason.assign(reason.data(), reason.size());
  }
  auto [ec] = co_await s.ws.async_close(cr, async::use_nothrow);
  co_return ec;
}

void watch_close_frame(WsStream& s, std::function<void(error_code)> done) {
  s.ws.next_layer().watch_close_frame(std::move(done));
}

}  // namespace vorn::platform::ws::detail
