#include "platform/nostr/nip42.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::nostr::nip42 {
namespace {

TEST(Nip42, AuthEvent) {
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

}  // namespace
}  // namespace vorn::platform::nostr::nip42
