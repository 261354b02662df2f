#include "vorn-core/verification.hpp"

#include <gtest/gtest.h>

#include "vorn-core/test_keys.hpp"

namespace vorn::core {
namespace {

namespace nostr = platform::nostr;

nostr::Event signed_event(const nostr::SecretKey& key) {
  nostr::UnsignedEvent u;
  u.kind = 9;
  u.tags = {{"h", "0b6d1c2e-7c59-4b4f-9f55-2f0a8b1c9d00"}};
  u.content = "hello \"relay\"\n";
  auto e = nostr::sign(u, key, 1700000000);
  if (!e) std::abort();
  return *e;
}

TEST(VerifyEvent, AcceptsASignedEvent) { EXPECT_TRUE(verify_event(signed_event(testing::agent_key()))); }

TEST(VerifyEvent, ChangedContentGivesTheRecomputedAndStoredIds) {
  auto e = signed_event(testing::agent_key());
  std::string stored = e.id;
  e.content += "!";
  std::string recomputed = nostr::compute_id(e);
  auto r = verify_event(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VerificationError::Kind::InvalidId);
  EXPECT_EQ(r.error().message(), "invalid event id: computed " + recomputed + ", got " + stored);
}

TEST(VerifyEvent, SignatureProblemsAreInvalidSignature) {
  struct Case {
    const char* name;
    void (*tamper)(nostr::Event&);
  };
  const Case cases[] = {
      {"signed by another key",
       [](nostr::Event& e) {
         e.pubkey = testing::owner_key().public_key().to_hex();
         e.id = nostr::compute_id(e);
       }},
      {"author key off the curve",
       [](nostr::Event& e) {
         e.pubkey = testing::off_curve_hex();
         e.id = nostr::compute_id(e);
       }},
      {"flipped signature bit", [](nostr::Event& e) { e.sig[10] = e.sig[10] == '0' ? '1' : '0'; }},
      {"short signature", [](nostr::Event& e) { e.sig.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto e = signed_event(testing::agent_key());
    c.tamper(e);
    auto r = verify_event(e);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, VerificationError::Kind::InvalidSignature) << c.name;
    EXPECT_EQ(r.error().message(), "invalid schnorr signature") << c.name;
  }
}

TEST(VerificationError, DisplayTexts) {
  EXPECT_EQ(VerificationError::secp256k1("bad input").message(), "secp256k1 error: bad input");
  EXPECT_EQ(VerificationError::invalid_id("aa", "bb").message(), "invalid event id: computed aa, got bb");
}

}  // namespace
}  // namespace vorn::core
