#pragma once
// The one error of the relay link, its WebSocket and HTTP sides alike.

#include <optional>
#include <string>

#include "platform/ws/ws.hpp"

namespace vorn::acp::relay {

struct RelayError {
  enum class Kind {
    WebSocket,          // "WebSocket error: {}"
    Json,               // "JSON error: {}"
    AuthFailed,         // "Auth failed: {}"
    NoAuthChallenge,    // "No auth challenge received"
    ConnectionClosed,   // "Connection closed"
    Timeout,            // "Timeout"
    Http,               // "HTTP error: {}"
    UnexpectedMessage,  // "Unexpected message: {}"
  };

  Kind kind = Kind::ConnectionClosed;
  // The payload's own text (empty for the variants without one).
  std::string text;
  // For WebSocket: the transport error itself, which the retry rules look into.
  std::optional<platform::ws::WsError> transport;

  static RelayError websocket(platform::ws::WsError error);
  static RelayError json(std::string text);
  static RelayError auth_failed(std::string text);
  static RelayError no_auth_challenge();
  static RelayError connection_closed();
  static RelayError timeout();
  static RelayError http(std::string text);
  static RelayError unexpected_message(std::string text);

  std::string message() const;
};

}  // namespace vorn::acp::relay
