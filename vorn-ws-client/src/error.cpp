/*
 * Creates the client's errors through one factory per kind and renders them as text. A factory
 * stores only the bare detail, and message() adds the prefix for the kind, so callers should pass
 * a reason without one. Only the WebSocket kind also keeps the underlying error object.
 */
#include "vorn-ws-client/src/error.hpp"

#include <utility>

namespace vorn::ws_client {

WsClientError WsClientError::websocket(platform::ws::WsError error) {
  // The text is taken before the error is moved into cause_, so detail_ stays filled.
  WsClientError e{Kind::WebSocket, error.message()};
  e.cause_ = std::move(error);
  return e;
}
WsClientError WsClientError::json(std::string reason) { return {Kind::Json, std::move(reason)}; }
WsClientError WsClientError::event_builder(std::string reason) { return {Kind::EventBuilder, std::move(reason)}; }
WsClientError WsClientError::url(std::string reason) { return {Kind::Url, std::move(reason)}; }
// Carries no detail, since message() has a fixed sentence for this kind.
WsClientError WsClientError::timeout() { return {Kind::Timeout, {}}; }
WsClientError WsClientError::connection_closed() { return {Kind::ConnectionClosed, {}}; }
WsClientError WsClientError::unexpected_message(std::string text) { return {Kind::UnexpectedMessage, std::move(text)}; }
WsClientError WsClientError::auth_failed(std::string reason) { return {Kind::AuthFailed, std::move(reason)}; }
WsClientError WsClientError::no_auth_challenge() { return {Kind::NoAuthChallenge, {}}; }

// Null for the other kinds, whose cause_ still holds monostate.
const platform::ws::WsError* WsClientError::websocket_error() const {
  return std::get_if<platform::ws::WsError>(&cause_);
}

std::string WsClientError::message() const {
  switch (kind_) {
    case Kind::WebSocket:
      return "WebSocket error: " + detail_;
    case Kind::Json:
      return "JSON error: " + detail_;
    case Kind::EventBuilder:
      return "Nostr event builder error: " + detail_;
    case Kind::Url:
      return "URL parse error: " + detail_;
    case Kind::Timeout:
      return "Timeout waiting for relay message";
    case Kind::ConnectionClosed:
      return "Connection closed unexpectedly";
    case Kind::UnexpectedMessage:
      return "Unexpected relay message: " + detail_;
    case Kind::AuthFailed:
      return "Authentication failed: " + detail_;
    case Kind::NoAuthChallenge:
      return "No AUTH challenge received from relay";
  }
  // Reached only if kind_ holds a value outside the enumerators, as each of them returns above.
  return detail_;
}

}  // namespace vorn::ws_client
