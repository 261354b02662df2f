#pragma once
// Internal to platform/ws: Beast's WebSocket stream behind an opaque handle.
// Each operation is compiled in its own source file (stream_*.cpp), so the
// heavy templates build in parallel and the connection logic in ws.cpp
// never instantiates them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/ws/transport.hpp"
#include "platform/ws/ws.hpp"

namespace vorn::platform::ws::detail {

struct WsStream;
struct StreamDeleter {
  void operator()(WsStream* s) const;
};
using StreamPtr = std::unique_ptr<WsStream, StreamDeleter>;

StreamPtr make_stream(const boost::asio::any_io_executor& ex, std::unique_ptr<Transport> transport);
Transport& transport_of(WsStream& s);

struct StreamSettings {
  std::vector<Header> headers;  // added to the upgrade request
  std::string user_agent;
  std::size_t max_message_bytes = 0;
};
// Before the handshake.
void configure(WsStream& s, const StreamSettings& settings);
// After the handshake: bounds closing handshakes (zero: no bound).
void set_close_timeout(WsStream& s, std::chrono::milliseconds limit);

enum class ControlKind { Ping, Pong, Close };
void set_control_callback(WsStream& s, std::function<void(ControlKind, std::string_view)> callback);

// The peer's close frame: code 0 when it had none.
struct CloseInfo {
  std::uint16_t code = 0;
  std::string reason;
};
CloseInfo peer_close(WsStream& s);

struct UpgradeAnswer {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

// The arguments must outlive the operation (the caller awaits it at once).
boost::asio::awaitable<error_code> handshake(WsStream& s, const std::string& host, const std::string& target,
                                             UpgradeAnswer& answer);
boost::asio::awaitable<error_code> read_message(WsStream& s, std::string& data, bool& text);
boost::asio::awaitable<error_code> write_message(WsStream& s, bool text, const std::string& data);
boost::asio::awaitable<error_code> write_ping(WsStream& s, const std::string& payload);
// Code close_no_status sends a close frame without code or reason.
boost::asio::awaitable<error_code> write_close(WsStream& s, std::uint16_t code, const std::string& reason);
// `done` hears when the next close frame has been written out (or why not),
// while write_close goes on to wait for the peer's.
void watch_close_frame(WsStream& s, std::function<void(error_code)> done);

}  // namespace vorn::platform::ws::detail
