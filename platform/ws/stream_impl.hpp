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
  // Without permessage-deflate: the client never offers it (Beast's option
  // is off by default and nothing sets it), so a relay cannot negotiate it,
  // and its zlib code would only sit in every program that links this.
  boost::beast::websocket::stream<AnyStream, false> ws;
};

}  // namespace vorn::platform::ws::detail
