#include "vorn-ws-client/src/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/async/block_on.hpp"

namespace vorn::ws_client {
namespace {

namespace nostr = platform::nostr;
namespace ip = boost::asio::ip;
using Kind = WsClientError::Kind;

// The whole publish is bounded by its limit whatever step hangs; a relay that
// cannot be reached at all is a WebSocket error.
TEST(PublishTest, OverallLimitAndUnreachableRelay) {
  asio::io_context io;
  // Listening but never accepting: the kernel completes the TCP handshake,
  // and the upgrade request is never answered.
  ip::tcp::acceptor silent(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  std::uint16_t closed_port = 0;
  {
    ip::tcp::acceptor gone(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    closed_port = gone.local_endpoint().port();
  }
  const auto key = *nostr::SecretKey::from_hex(std::string(64, '1'));
  nostr::UnsignedEvent draft;
  draft.kind = 20001;
  const auto event = *nostr::sign(draft, key, 1700000000);

  struct Case {
    const char* name;
    std::string url;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"upgrade never answered", "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), Kind::Timeout},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(closed_port), Kind::WebSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto ack = platform::async::block_on(
        io, publish_event(c.url, event, key, std::nullopt, false, std::chrono::milliseconds(300)));
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error().kind(), c.kind) << ack.error().message();
    if (c.kind == Kind::Timeout) {
      EXPECT_EQ(ack.error().message(), "Timeout waiting for relay message");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace vorn::ws_client
