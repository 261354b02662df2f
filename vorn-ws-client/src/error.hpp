#pragma once
// The error of every operation of the relay WebSocket client; its message()
// is what finally reaches the user.

#include <string>
#include <variant>

#include "platform/ws/ws.hpp"

namespace vorn::ws_client {

class WsClientError {
 public:
  enum class Kind {
    WebSocket,
    Json,
    EventBuilder,
    Url,
    Timeout,
    ConnectionClosed,
    UnexpectedMessage,
    AuthFailed,
    NoAuthChallenge,
  };

  static WsClientError websocket(platform::ws::WsError error);
  static WsClientError json(std::string reason);
  static WsClientError event_builder(std::string reason);
  static WsClientError url(std::string reason);
  static WsClientError timeout();
  static WsClientError connection_closed();
  static WsClientError unexpected_message(std::string text);
  static WsClientError auth_failed(std::string reason);
  static WsClientError no_auth_challenge();

  Kind kind() const { return kind_; }
  // The held text (the layer's message for WebSocket; empty for the
  // variants that hold nothing).
  const std::string& detail() const { return detail_; }
  // WebSocket only.
  const platform::ws::WsError* websocket_error() const;

  // "WebSocket error: …", "Timeout waiting for relay message", …
  std::string message() const;

 private:
  WsClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::variant<std::monostate, platform::ws::WsError> cause_;
};

}  // namespace vorn::ws_client
