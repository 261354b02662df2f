/*
 * Decides how long to wait between tries and whether an error is worth another try. The delays are
 * powers of two with a cap, computed from the number alone. The two error checks are independent
 * of each other: one searches the message text, the other goes by kind and, for WebSocket errors,
 * by the transport error inside.
 */
#include "vorn-acp/src/relay/reconnect_policy.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/text/ascii.hpp"

namespace vorn::acp::relay {

namespace ws = platform::ws;

Duration autonomous_retry_delay(std::uint64_t attempt) {
  // The shift stops at 3, so attempt 3 and later ones all give 8 s.
  return std::chrono::seconds(1LL << std::min<std::uint64_t>(attempt, 3));
}

Duration ladder_delay(std::uint64_t rung) {
  // Tested before the shift, which would be undefined for a huge rung; rung 5 still gives 32 s.
  if (rung >= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << rung);
}

bool is_dns_error(const RelayError& error) {
  // The first four are the resolver texts of other platforms; the last is
  // how our WebSocket layer reports a failed lookup.
  static constexpr std::array<std::string_view, 5> kMarkers = {"nodename nor servname", "Name or service not known",
                                                               "No such host", "failed to lookup address",
                                                               "could not resolve "};
  const std::string text = error.message();
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

namespace {

bool is_terminal_transport_error(const ws::WsError& e) {
  switch (e.kind) {
    case ws::ErrorKind::Closed:
    case ws::ErrorKind::Connect:
    case ws::ErrorKind::Timeout:
    case ws::ErrorKind::Io:
    case ws::ErrorKind::Cancelled:
      return false;
    case ws::ErrorKind::UpgradeRefused:
      // 503, 429 and 408 may pass with time and are retried; 401 or 404 is final.
      return !(e.status == 408 || e.status == 429 || (e.status >= 500 && e.status <= 599));
    case ws::ErrorKind::Handshake:
      // A server that hung up during the upgrade may be restarting; an answer
      // that is no WebSocket accept will not change on a retry.
      return e.detail.find("closed the connection during the upgrade") == std::string::npos;
    case ws::ErrorKind::Tls:
    case ws::ErrorKind::Protocol:
    case ws::ErrorKind::InvalidUrl:
    case ws::ErrorKind::InvalidRequest:
      return true;
  }
  return true;
}

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && platform::text::ascii::is_white_space(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

bool is_terminal_connect_error(const RelayError& error) {
  switch (error.kind) {
    case RelayError::Kind::NoAuthChallenge:
    case RelayError::Kind::ConnectionClosed:
    case RelayError::Kind::Timeout:
      return false;
    case RelayError::Kind::Json:
    case RelayError::Kind::Http:
    case RelayError::Kind::UnexpectedMessage:
      return true;
    case RelayError::Kind::AuthFailed:
      // "  error: try later" loses its leading blanks and is retried; "restricted: not allowed" or
      // an empty text is final.
      return !trim_leading(error.text).starts_with("error:");
    case RelayError::Kind::WebSocket:
      // Without a transport error there is nothing to judge by, so the result is final.
      return !error.transport || is_terminal_transport_error(*error.transport);
  }
  return true;
}

}  // namespace vorn::acp::relay
