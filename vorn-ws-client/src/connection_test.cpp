#include "vorn-ws-client/src/connection.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/testing/ws_server.hpp"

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

// Connecting ends at the deadline as the publish's own time-out, whatever
// fraction of a millisecond is left when it starts: the WebSocket layer's
// limit must not end first and speak for it.
TEST(ConnectTest, TheDeadlineEndsConnectingAsATimeout) {
  using namespace std::chrono_literals;
  asio::io_context io;
  ip::tcp::acceptor silent(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  for (const auto fraction : {0us, 100us, 500us, 900us, 999us}) {
    SCOPED_TRACE(std::to_string(fraction.count()) + " us past the millisecond");
    const auto deadline = NostrWsConnection::Clock::now() + 100ms + fraction;
    auto connection = platform::async::block_on(io, NostrWsConnection::connect(url, deadline));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), Kind::Timeout) << connection.error().message();
    EXPECT_GE(NostrWsConnection::Clock::now(), deadline);
  }
}

// What a connection kept of a flood of relay messages sent before the
// challenge.
struct FloodOutcome {
  WsResult<std::string> challenge = std::string();
  std::vector<std::string> kept;  // the notices, oldest first
  std::size_t kept_bytes = 0;
  std::size_t counted_bytes = 0;  // the frames' sizes added up
  std::vector<std::string> records;
};

Task<FloodOutcome> take_flood(std::string url) {
  FloodOutcome out;
  auto connection = co_await NostrWsConnection::connect(
      url, std::nullopt, [&out](std::string_view record) { out.records.emplace_back(record); });
  if (!connection) {
    out.challenge = std::unexpected(std::move(connection.error()));
    co_return out;
  }
  out.challenge = co_await connection->wait_for_auth_challenge();
  for (const auto& p : connection->pending()) {
    if (const auto* notice = p.message.get_if<RelayMessage::Notice>()) out.kept.push_back(notice->message);
    out.counted_bytes += p.frame_bytes;
  }
  out.kept_bytes = connection->pending_bytes();
  connection->abort();
  co_return out;
}

// A relay that floods the connection with messages nobody waits for cannot
// grow it without end: the newest are kept within both bounds, and the drop
// is recorded.
TEST(PendingTest, AFloodKeepsTheNewestWithinTheBounds) {
  struct Case {
    const char* name;
    int frames;
    std::size_t padding;  // bytes added to each notice
    bool count_bound;     // which bound the flood reaches
  };
  const std::vector<Case> cases = {
      {"many small messages", 1000, 0, true},
      {"a few large messages", 40, 100 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::WsServer relay;
    relay.set_greeting([&](const std::string&) {
      std::vector<std::string> frames;
      for (int i = 0; i < c.frames; ++i) {
        frames.push_back("[\"NOTICE\",\"n" + std::to_string(i) + std::string(c.padding, '.') + "\"]");
      }
      frames.push_back(R"(["AUTH","flood-challenge"])");
      return frames;
    });
    asio::io_context io;
    const FloodOutcome out = platform::async::block_on(io, take_flood(relay.url("/echo")));
    ASSERT_TRUE(out.challenge) << out.challenge.error().message();
    EXPECT_EQ(*out.challenge, "flood-challenge");

    ASSERT_FALSE(out.kept.empty());
    EXPECT_LE(out.kept.size(), kMaxPendingMessages);
    EXPECT_LE(out.kept_bytes, kMaxPendingBytes);
    EXPECT_EQ(out.kept_bytes, out.counted_bytes);
    if (c.count_bound) {
      EXPECT_EQ(out.kept.size(), kMaxPendingMessages);
    } else {
      EXPECT_GT(out.kept_bytes + 100 * 1024 + 64, kMaxPendingBytes);
    }
    // The newest, in order, with none missing between them.
    const int first = c.frames - static_cast<int>(out.kept.size());
    for (std::size_t i = 0; i < out.kept.size(); ++i) {
      const std::string want = "n" + std::to_string(first + static_cast<int>(i));
      const bool match = c.padding == 0 ? out.kept[i] == want : out.kept[i].starts_with(want + ".");
      ASSERT_TRUE(match) << "kept " << i << ": " << out.kept[i].substr(0, 20) << ", expected " << want;
    }
    const auto drops = std::count_if(out.records.begin(), out.records.end(),
                                     [](const std::string& r) { return r.starts_with("relay message queue full"); });
    EXPECT_GT(drops, 0);
    ASSERT_FALSE(out.records.empty());
    EXPECT_EQ(out.records.front(), "connected to relay at " + relay.url("/echo"));
  }
}

}  // namespace
}  // namespace vorn::ws_client
