/*
 * Exercises encrypting JSON payloads between two key holders and decrypting them again from a
 * signed event. A test encrypts with the sender's secret and the recipient's public key, wraps the
 * ciphertext in an event through frame, and decrypts with the recipient's secret. The failing
 * cases check which stage refuses the input: the plaintext bound, the ciphertext length, the
 * NIP-44 layer or the JSON parser. Some tests call NIP-44 directly to create or read plaintext
 * that the payload functions would not show.
 */
#include "vorn-core/observer.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/nip44.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::core {
namespace {

namespace nostr = platform::nostr;
using platform::json::Json;

// The author matters because the decrypting side needs the sender's public key, and signing puts
// it into the event. The "p" tag holds only "x", so a successful decryption here does not depend
// on that tag.
nostr::Event frame(const nostr::SecretKey& author, std::string content) {
  nostr::UnsignedEvent u{24200, {{"p", "x"}}, std::move(content), false};
  return *nostr::sign(u, author, 1700000000);
}

TEST(ObserverPayload, RoundTripsToTheRecipient) {
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  Json payload = {{"type", "telemetry"}, {"seq", 3}, {"text", "caf\xC3\xA9"}};
  auto ct = encrypt_observer_payload(agent, owner.public_key(), payload);
  ASSERT_TRUE(ct) << ct.error().message();
  EXPECT_TRUE(content_looks_like_nip44(*ct));
  auto back = decrypt_observer_payload(owner, frame(agent, *ct));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, payload);
}

// A JSON string whose compact form is exactly n bytes.
Json payload_of_size(std::size_t n) { return Json(std::string(n - 2, 'a')); }

// The limit counts serialized bytes, not characters of the text. A size of 65535 gives 65533
// letters plus two quotes, which is why the string read back has 65533.
TEST(ObserverPayload, PlaintextBoundIsRefusedNotCut) {
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  auto at_limit = encrypt_observer_payload(agent, owner.public_key(), payload_of_size(65535));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  auto back = decrypt_observer_payload(owner, frame(agent, *at_limit));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>().size(), 65533u);

  // One byte over the limit must give an error carrying the actual size, never a shortened
  // payload.
  auto over = encrypt_observer_payload(agent, owner.public_key(), payload_of_size(65536));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ObserverPayloadError::Kind::PlaintextTooLarge);
  EXPECT_EQ(over.error().message(), "observer plaintext exceeds 65535 bytes (got 65536)");
}

TEST(ObserverPayload, ContentLengthIsCheckedBeforeDecrypting) {
  auto owner = testing::owner_key();
  // 131 and 87473 lie one step outside the accepted range of 132 to 87472, and 0 covers an event
  // without content.
  for (std::size_t len : {std::size_t{0}, std::size_t{131}, std::size_t{87473}}) {
    auto r = decrypt_observer_payload(owner, frame(testing::agent_key(), std::string(len, 'A')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ObserverPayloadError::Kind::BadCiphertextLength);
    EXPECT_EQ(r.error().message(), "invalid NIP-44 ciphertext length: " + std::to_string(len));
  }
  // Both bounds are inclusive. A run of one letter is no real ciphertext, so passing here says
  // only that the content may be worth decrypting.
  EXPECT_TRUE(content_looks_like_nip44(std::string(132, 'A')));
  EXPECT_TRUE(content_looks_like_nip44(std::string(87472, 'A')));
}

TEST(ObserverPayload, WrongRecipientAndNonJsonPlaintextFail) {
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  auto ct = encrypt_observer_payload(agent, owner.public_key(), Json::object());
  ASSERT_TRUE(ct);
  auto wrong = decrypt_observer_payload(testing::stranger_key(), frame(agent, *ct));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ObserverPayloadError::Kind::Nip44);
  EXPECT_TRUE(wrong.error().message().starts_with("NIP-44 error: "));

  // Encrypting directly skips the JSON serializer, so the plaintext decrypts properly and fails
  // only when it is parsed.
  auto key = nostr::nip44::conversation_key(agent, owner.public_key());
  auto not_json = nostr::nip44::encrypt(*key, "hello, not json");
  auto r = decrypt_observer_payload(owner, frame(agent, *not_json));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObserverPayloadError::Kind::Json);
  EXPECT_TRUE(r.error().message().starts_with("JSON error: "));

  // The plaintext is a quoted 0xFF byte, which is never valid UTF-8. The expected kind is Nip44,
  // so the text is refused before the JSON parser would report it.
  auto bad_utf8 = nostr::nip44::encrypt(*key, "\"\xff\"");
  auto u = decrypt_observer_payload(owner, frame(agent, *bad_utf8));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, ObserverPayloadError::Kind::Nip44);
}

TEST(ObserverPayload, OrderedPayloadKeepsItsKeyOrder) {
  auto agent = testing::agent_key();
  auto owner = testing::owner_key();
  platform::json::OrderedJson payload = platform::json::OrderedJson::object();
  payload["z"] = 1;
  payload["a"] = 2;
  auto ct = encrypt_observer_payload(agent, owner.public_key(), payload);
  ASSERT_TRUE(ct);
  // The raw plaintext is compared because comparing parsed objects could hide a changed member
  // order. The key comes from the recipient's side and equals the sender's.
  auto key = nostr::nip44::conversation_key(owner, agent.public_key());
  EXPECT_EQ(*nostr::nip44::decrypt(*key, *ct), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace vorn::core
