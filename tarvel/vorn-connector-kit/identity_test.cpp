#include "tarvel/vorn-connector-kit/identity.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"

namespace vorn::sandbox_connector {
namespace {

TEST(Identity, PublicKeyFromTheSecretKey) {
  auto key = platform::nostr::SecretKey::generate().value();
  EXPECT_EQ(agent_public_key_hex("  " + key.to_nsec() + "\n").value(), key.public_key().to_hex());
  for (std::string bad : {std::string(""), key.to_hex(), std::string("nsec1qqqq"), key.public_key().to_npub(),
                          key.to_nsec() + "x"}) {
    EXPECT_EQ(agent_public_key_hex(bad).error(), "private_key_nsec is not a decodable nsec1 key") << bad;
  }
}

TEST(Identity, GenerationIsEightLowercaseHexDigits) {
  bool leading_zero = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string g = new_generation();
    ASSERT_EQ(g.size(), 8u);
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos) << g;
    leading_zero = leading_zero || g[0] == '0';
  }
  EXPECT_TRUE(leading_zero) << "zero-padded values appear among 2000 draws";
}

}  // namespace
}  // namespace vorn::sandbox_connector
