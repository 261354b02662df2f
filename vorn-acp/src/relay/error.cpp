/*
 * Builds each kind of RelayError through its own factory function and renders it as text; `text`
 * holds only the payload, and message() puts the kind's prefix before it when asked, so
 * json("bad") reads "JSON error: bad".
 */
#include "vorn-acp/src/relay/error.hpp"

#include <utility>

namespace vorn::acp::relay {

namespace {

RelayError make(RelayError::Kind kind, std::string text = {}) {
  RelayError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

RelayError RelayError::websocket(platform::ws::WsError error) {
  // The message has to be read before the error is moved into `transport` on the next line. The
  // other factories leave `transport` empty.
  RelayError e = make(Kind::WebSocket, error.message());
  e.transport = std::move(error);
  return e;
}
RelayError RelayError::json(std::string text) { return make(Kind::Json, std::move(text)); }
RelayError RelayError::auth_failed(std::string text) { return make(Kind::AuthFailed, std::move(text)); }
RelayError RelayError::no_auth_challenge() { return make(Kind::NoAuthChallenge); }
RelayError RelayError::connection_closed() { return make(Kind::ConnectionClosed); }
RelayError RelayError::timeout() { return make(Kind::Timeout); }
RelayError RelayError::http(std::string text) { return make(Kind::Http, std::move(text)); }
RelayError RelayError::unexpected_message(std::string text) { return make(Kind::UnexpectedMessage, std::move(text)); }

std::string RelayError::message() const {
  // The switch has no default, so a compiler can warn about a newly added kind; the return after
  // it serves only values outside the enum.
  switch (kind) {
    case Kind::WebSocket:
      return "WebSocket error: " + text;
    case Kind::Json:
      return "JSON error: " + text;
    case Kind::AuthFailed:
      return "Auth failed: " + text;
    case Kind::NoAuthChallenge:
      return "No auth challenge received";
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Http:
      return "HTTP error: " + text;
    case Kind::UnexpectedMessage:
      return "Unexpected message: " + text;
  }
  return text;
}

}  // namespace vorn::acp::relay
