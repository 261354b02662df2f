#pragma once
// Internal to platform/ws: the definition behind WsStream, for the
// stream_*.cpp files only.

#include <boost/beast/websocket/stream.hpp>

#include "platform/async/asio.hpp"
#include "platform/ws/stream.hpp"
#include "platform/ws/transport.hpp"

namespace vorn::platform::ws::detail {

struct WsStream {
  WsStream(const boost::asio::any_io_executor& ex, std::unique_ptr<Transport> t) : ws(ex, std::move(t)) {}
  boost::beast::websocket::stream<AnyStream> ws;
};

}  // namespace vorn::platform::ws::detail
