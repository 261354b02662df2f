/*
 * Pins the delay tables and both error classifiers with pairs of input and expected result.
 * WebSocket errors are built by hand with a small helper, so neither a network nor a clock is
 * involved. What matters in a row is how it differs from its neighbours: the kind, the status or
 * the text.
 */
#include "vorn-acp/src/relay/reconnect_policy.hpp"

#include <gtest/gtest.h>

namespace vorn::acp::relay::reconnect_policy_test {
namespace {

using namespace std::chrono_literals;
namespace ws = platform::ws;

TEST(ReconnectPolicy, DelayTables) {
  const Duration autonomous[] = {1s, 2s, 4s, 8s};
  // Four entries are enough: no delay follows the fifth and last quick try.
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(autonomous_retry_delay(i), autonomous[i]);
  const Duration ladder[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(ladder_delay(i), ladder[i]);
  // The largest rung must hit the cap and not reach the shift.
  EXPECT_EQ(ladder_delay(~0ULL), 60s);
}

// The default detail "x" contains no resolver marker and no hang-up text, so it cannot sway a
// classifier.
ws::WsError transport(ws::ErrorKind kind, std::string detail = "x", int status = 0) {
  ws::WsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.status = status;
  return e;
}

TEST(ReconnectPolicy, DnsErrors) {
  // The texts count under WebSocket and HTTP errors alike, since the kind plays no part; the
  // refused connection below has the Connect kind too, but no marker.
  EXPECT_TRUE(is_dns_error(
      RelayError::websocket(transport(ws::ErrorKind::Connect, "could not resolve nohost.invalid: Host not found"))));
  EXPECT_TRUE(is_dns_error(RelayError::http("failed to lookup address information")));
  EXPECT_TRUE(is_dns_error(RelayError::websocket(transport(ws::ErrorKind::Io, "Name or service not known"))));
  EXPECT_FALSE(is_dns_error(RelayError::websocket(transport(ws::ErrorKind::Connect, "Connection refused"))));
  EXPECT_FALSE(is_dns_error(RelayError::timeout()));
}

TEST(ReconnectPolicy, TerminalConnectErrors) {
  struct Case {
    RelayError error;
    bool terminal;
  };
  // Neighbouring rows show where the line runs: for a refused upgrade, 503, 429 and 408 may be
  // retried but 401 and 404 may not; for a failed handshake, the hang-up text alone makes the
  // difference.
  const Case cases[] = {
      {RelayError::no_auth_challenge(), false},
      {RelayError::connection_closed(), false},
      {RelayError::timeout(), false},
      {RelayError::json("x"), true},
      {RelayError::http("x"), true},
      {RelayError::unexpected_message("x"), true},
      {RelayError::auth_failed("  error: try later"), false},
      {RelayError::auth_failed("error:"), false},
      {RelayError::auth_failed("restricted: not allowed"), true},
      {RelayError::auth_failed(""), true},
      {RelayError::websocket(transport(ws::ErrorKind::Closed)), false},
      {RelayError::websocket(transport(ws::ErrorKind::Connect)), false},
      {RelayError::websocket(transport(ws::ErrorKind::Io)), false},
      {RelayError::websocket(transport(ws::ErrorKind::Timeout)), false},
      {RelayError::websocket(transport(ws::ErrorKind::UpgradeRefused, "", 503)), false},
      {RelayError::websocket(transport(ws::ErrorKind::UpgradeRefused, "", 429)), false},
      {RelayError::websocket(transport(ws::ErrorKind::UpgradeRefused, "", 408)), false},
      {RelayError::websocket(transport(ws::ErrorKind::UpgradeRefused, "", 401)), true},
      {RelayError::websocket(transport(ws::ErrorKind::UpgradeRefused, "", 404)), true},
      {RelayError::websocket(
           transport(ws::ErrorKind::Handshake, "the server closed the connection during the upgrade")),
       false},
      {RelayError::websocket(transport(ws::ErrorKind::Handshake, "bad Sec-WebSocket-Accept")), true},
      {RelayError::websocket(transport(ws::ErrorKind::Tls)), true},
      {RelayError::websocket(transport(ws::ErrorKind::Protocol)), true},
      {RelayError::websocket(transport(ws::ErrorKind::InvalidUrl)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_connect_error(c.error), c.terminal) << c.error.message();
}

}  // namespace
}  // namespace vorn::acp::relay::reconnect_policy_test
