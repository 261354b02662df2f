/*
 * Checks the auth event first as an unsigned draft and then signed and verified, and checks that
 * signing is refused when a tag value contains the signing key.
 */
#include "platform/nostr/nip42.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::nostr::nip42 {
namespace {

TEST(Nip42, AuthEvent) {
  // The quotes inside the challenge must reach the tag unescaped, because a draft holds plain
  // strings and not JSON.
  const auto draft = auth_event("wss://relay.example.com/", "challenge-\"1\"");
  EXPECT_EQ(draft.kind, 22242);
  EXPECT_EQ(draft.content, "");
  EXPECT_EQ(draft.tags, (std::vector<Tag>{{"relay", "wss://relay.example.com/"}, {"challenge", "challenge-\"1\""}}));

  const auto key = *SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  auto event = sign_auth_event(key, "wss://relay.example.com/", "abc", 1700000000);
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->kind, 22242u);
  EXPECT_EQ(event->created_at, 1700000000);
  EXPECT_EQ(event->tags[1], (Tag{"challenge", "abc"}));
  EXPECT_TRUE(verify(*event).has_value());
}

TEST(Nip42, AnAnswerThatWouldCarryTheKeyIsRefused) {
  const auto key = *SecretKey::from_hex("67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733");
  // One answer carries the key as hex in the relay URL, the other as nsec inside the challenge, so
  // both tags and both spellings of the key are covered.
  const std::pair<std::string, std::string> answers[] = {
      {"wss://relay.example.com/?k=" + key.to_hex(), "abc"},
      {"wss://relay.example.com/", "abc" + key.to_nsec()},
  };
  for (const auto& [relay, challenge] : answers) {
    auto event = sign_auth_event(key, relay, challenge, 1700000000);
    ASSERT_FALSE(event.has_value()) << relay << " " << challenge;
    EXPECT_EQ(event.error().kind, EventErrorKind::holds_signing_key);
  }
}

}  // namespace
}  // namespace vorn::platform::nostr::nip42
