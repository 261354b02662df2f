/*
 * Checks build_auth_response without a network, passing a fixed time and challenge so that its
 * output depends on the arguments alone.
 */
#include "vorn-acp/src/relay/connect.hpp"

#include <gtest/gtest.h>

namespace vorn::acp::relay::connect_test {
namespace {

namespace nostr = platform::nostr;

const nostr::SecretKey& agent() {
  static const nostr::SecretKey key =
      *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  return key;
}

// The URL has capitals and a default port, so its configured and normal forms differ: the plain
// event must carry the normal form, the attested one the text exactly as given.
TEST(AuthResponse, TagOrderWithAndWithoutAttestation) {
  auto plain = build_auth_response("WSS://Relay.Example:443/", agent(), std::nullopt, "c1", 1700000000);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->kind, kAuthEventKind);
  EXPECT_EQ(plain->content, "");
  EXPECT_EQ(plain->tags, (std::vector<nostr::Tag>{{"challenge", "c1"}, {"relay", "wss://relay.example/"}}));
  EXPECT_TRUE(nostr::verify(*plain));

  const nostr::Tag auth = {"auth", std::string(64, 'b'), "", std::string(128, 'c')};
  auto attested = build_auth_response("WSS://Relay.Example:443/", agent(), auth, "c1", 1700000000);
  ASSERT_TRUE(attested);
  EXPECT_EQ(attested->tags,
            (std::vector<nostr::Tag>{{"relay", "WSS://Relay.Example:443/"}, {"challenge", "c1"}, auth}));
}

// A second URL in the query, a scheme that is not WebSocket and a missing scheme must each give an
// error, not an event.
TEST(AuthResponse, InvalidRelayUrls) {
  for (const char* url : {"ws://relay.example/?next=wss://other", "https://relay.example", "relay.example"}) {
    auto event = build_auth_response(url, agent(), std::nullopt, "c", 1700000000);
    ASSERT_FALSE(event) << url;
    EXPECT_TRUE(event.error().message().starts_with("HTTP error: invalid relay URL: ")) << event.error().message();
  }
}

}  // namespace
}  // namespace vorn::acp::relay::connect_test
