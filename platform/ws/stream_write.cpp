/*
 * Writes one whole message or one ping through Beast, with failures returned as values.
 */
#include "platform/ws/stream_impl.hpp"

namespace vorn::platform::ws::detail {

asio::awaitable<error_code> write_message(WsStream& s, bool text, const std::string& data) {
  // Text or binary is a setting of the stream, not of the write, so it is set before each message.
  s.ws.text(text);
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(data), async::use_nothrow);
  co_return ec;
}

asio::awaitable<error_code> write_ping(WsStream& s, const std::string& payload) {
  auto [ec] =
      co_await s.ws.async_ping(boost::beast::websocket::ping_data(payload.data(), payload.size()), async::use_nothrow);
  co_return ec;
}

}  // namespace vorn::platform::ws::detail
