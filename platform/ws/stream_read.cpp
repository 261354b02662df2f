/*
 * Reads one whole WebSocket message into a string and tells whether it was text or binary.
 */
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/ws/stream_impl.hpp"

namespace vorn::platform::ws::detail {

asio::awaitable<error_code> read_message(WsStream& s, std::string& data, bool& text) {
  boost::beast::flat_buffer buffer;
  auto [ec, n] = co_await s.ws.async_read(buffer, async::use_nothrow);
  text = s.ws.got_text();
  // On an error data keeps its old contents; a partly read message is dropped.
  if (!ec) data = boost::beast::buffers_to_string(buffer.data());
  co_return ec;
}

}  // namespace vorn::platform::ws::detail
