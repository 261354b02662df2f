/*
 * Checks the payload code against the published vectors and against payloads damaged by hand. The
 * fixture tests share one JSON document, parsed at the first call of loaded_vectors and kept for
 * the rest of the run; if it cannot be read, SetUp fails each of them, while the plain TEST cases
 * need no file. Valid vectors are compared with exact expected output, which needs the encrypt
 * overload that takes a nonce. Invalid payloads must be refused with a message that starts with
 * the expected words.
 */
#include "platform/nostr/nip44.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::platform::nostr::nip44 {
namespace {
namespace enc = vorn::platform::encoding;
using nlohmann::json;

// The vectors published with NIP-44, kept in the repository (see
// testing/vectors/README.md).
struct Vectors {
  json v2;
  std::string error;  // empty when v2 was read
};

const Vectors& loaded_vectors() {
  static const Vectors v = [] {
    const std::string path = std::string(VORN_SOURCE_DIR) + "/testing/vectors/nip44.vectors.json";
    std::ifstream in(path);
    if (!in) return Vectors{{}, "cannot read the NIP-44 vectors: " + path};
    std::stringstream buf;
    buf << in.rdbuf();
    // The false argument turns parse exceptions off: bad JSON gives a discarded value, which has
    // to be tested before contains is asked about it.
    json all = json::parse(buf.str(), nullptr, false);
    if (all.is_discarded() || !all.contains("v2")) return Vectors{{}, "no NIP-44 v2 vectors in " + path};
    return Vectors{std::move(all["v2"]), {}};
  }();
  return v;
}

class Nip44Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to look up
    // sections in an empty document.
    if (!loaded_vectors().error.empty()) FAIL() << loaded_vectors().error;
  }
  static const json& vectors() { return loaded_vectors().v2; }
};

std::array<std::uint8_t, 32> b32(const json& hex) { return *enc::hex_decode_fixed<32>(hex.get<std::string>()); }
ConversationKey ck(const json& hex) { return ConversationKey::from_bytes(b32(hex)); }

TEST_F(Nip44Vectors, ConversationKeys) {
  const auto& cases = vectors().at("valid").at("get_conversation_key");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    auto secret = SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto peer = PublicKey::from_hex(c.at("pub2").get<std::string>());
    ASSERT_TRUE(secret && peer) << c.dump();
    auto key = conversation_key(*secret, *peer);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(enc::hex_encode(key->bytes()), c.at("conversation_key").get<std::string>()) << c.dump();
  }
}

TEST_F(Nip44Vectors, InvalidConversationKeys) {
  const auto& cases = vectors().at("invalid").at("get_conversation_key");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    auto secret = SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto peer = PublicKey::from_hex(c.at("pub2").get<std::string>());
    // A bad vector may be stopped at one of three points: parsing the secret, parsing the peer
    // key, or deriving the conversation key. The order of the tests matters, because *secret and
    // *peer may be read only once both are known to hold values.
    const bool refused = !secret || !peer || !conversation_key(*secret, *peer).has_value();
    EXPECT_TRUE(refused) << c.at("note").get<std::string>();
  }
}

TEST_F(Nip44Vectors, MessageKeys) {
  const auto& section = vectors().at("valid").at("get_message_keys");
  // One conversation key serves the whole section; only the nonce changes from case to case.
  const ConversationKey key = ck(section.at("conversation_key"));
  ASSERT_GT(section.at("keys").size(), 0u);
  for (const auto& c : section.at("keys")) {
    const MessageKeys keys = message_keys(key, b32(c.at("nonce")));
    EXPECT_EQ(enc::hex_encode(keys.chacha_key), c.at("chacha_key").get<std::string>());
    EXPECT_EQ(enc::hex_encode(keys.chacha_nonce), c.at("chacha_nonce").get<std::string>());
    EXPECT_EQ(enc::hex_encode(keys.hmac_key), c.at("hmac_key").get<std::string>());
  }
}

TEST_F(Nip44Vectors, PaddedLengths) {
  const auto& cases = vectors().at("valid").at("calc_padded_len");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases)
    EXPECT_EQ(calc_padded_len(c.at(0).get<std::size_t>()), c.at(1).get<std::size_t>()) << c.dump();
}

TEST_F(Nip44Vectors, EncryptDecrypt) {
  const auto& cases = vectors().at("valid").at("encrypt_decrypt");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    auto sec1 = SecretKey::from_hex(c.at("sec1").get<std::string>());
    auto sec2 = SecretKey::from_hex(c.at("sec2").get<std::string>());
    ASSERT_TRUE(sec1 && sec2);
    // Each side combines its own secret with the other's public key. Encrypting below uses key and
    // decrypting uses reverse, so the case runs as it would between two parties.
    auto key = conversation_key(*sec1, sec2->public_key());
    auto reverse = conversation_key(*sec2, sec1->public_key());
    ASSERT_TRUE(key && reverse);
    EXPECT_EQ(enc::hex_encode(key->bytes()), c.at("conversation_key").get<std::string>());
    EXPECT_TRUE(*key == *reverse);

    const std::string plaintext = c.at("plaintext").get<std::string>();
    const std::string payload = c.at("payload").get<std::string>();
    auto encrypted = encrypt(*key, plaintext, b32(c.at("nonce")));
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().message();
    EXPECT_EQ(*encrypted, payload);
    auto decrypted = decrypt(*reverse, payload);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().message();
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST_F(Nip44Vectors, LongMessages) {
  const auto& valid = vectors().at("valid");
  // This section may be absent, and the test is then skipped; the other sections are fetched with
  // at, which throws when the name is missing.
  if (!valid.contains("encrypt_decrypt_long_msg")) GTEST_SKIP() << "no long-message vectors";
  for (const auto& c : valid.at("encrypt_decrypt_long_msg")) {
    std::string plaintext;
    const std::string pattern = c.at("pattern").get<std::string>();
    for (int i = 0, n = c.at("repeat").get<int>(); i < n; ++i) plaintext += pattern;
    // The vectors hold only hashes of the long text and its payload. Checking the rebuilt
    // plaintext first keeps a wrong repetition from looking like an encryption failure.
    EXPECT_EQ(sha256_hex(plaintext), c.at("plaintext_sha256").get<std::string>());
    const ConversationKey key = ck(c.at("conversation_key"));
    auto payload = encrypt(key, plaintext, b32(c.at("nonce")));
    ASSERT_TRUE(payload.has_value()) << payload.error().message();
    EXPECT_EQ(sha256_hex(*payload), c.at("payload_sha256").get<std::string>());
    auto back = decrypt(key, *payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plaintext);
  }
}

TEST_F(Nip44Vectors, InvalidPlaintextLengths) {
  const auto& cases = vectors().at("invalid").at("encrypt_msg_lengths");
  ASSERT_GT(cases.size(), 0u);
  // The key is a 1 followed by 31 zero bytes. Its value does not matter here, because encrypt
  // checks the length before it uses the key.
  const ConversationKey key = ConversationKey::from_bytes(std::array<std::uint8_t, 32>{1});
  for (const auto& c : cases) {
    const std::string plaintext(c.get<std::size_t>(), 'a');
    auto r = encrypt(key, plaintext);
    ASSERT_FALSE(r.has_value()) << plaintext.size();
    EXPECT_TRUE(r.error().message().starts_with("invalid plaintext length")) << r.error().message();
  }
}

// The vector notes name the failure; our message starts with the same words.
std::string expected_prefix(std::string note) {
  for (std::string_view stem :
       {"unknown encryption version", "invalid payload length", "invalid base64", "invalid MAC", "invalid padding"})
    if (note.starts_with(stem)) return std::string(stem);
  // A note that matches no stem is returned whole, so the test then demands that full text at the
  // start of the message and a new kind of note cannot pass unnoticed.
  return note;
}

TEST_F(Nip44Vectors, InvalidPayloads) {
  const auto& cases = vectors().at("invalid").at("decrypt");
  ASSERT_GT(cases.size(), 0u);
  for (const auto& c : cases) {
    const std::string note = c.at("note").get<std::string>();
    auto r = decrypt(ck(c.at("conversation_key")), c.at("payload").get<std::string>());
    ASSERT_FALSE(r.has_value()) << note;
    EXPECT_TRUE(r.error().message().starts_with(expected_prefix(note))) << note << " -> " << r.error().message();
  }
}

TEST(Nip44, RandomNoncesRoundTrip) {
  const auto a = *SecretKey::generate();
  const auto b = *SecretKey::generate();
  const auto ab = *conversation_key(a, b.public_key());
  const auto ba = *conversation_key(b, a.public_key());
  // The lengths cover both ends of the allowed range and the first padding step: 32 bytes pad to
  // 32, while 33 pad to 64.
  for (std::size_t len : {1u, 31u, 32u, 33u, 1000u, 65535u}) {
    const std::string text(len, 'z');
    auto first = encrypt(ab, text);
    auto second = encrypt(ab, text);
    ASSERT_TRUE(first && second);
    // The same key and text must give two different payloads, since a nonce is drawn for each
    // call.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypt(ba, *first).value_or("<failed>"), text);
  }
}

TEST(Nip44, MalformedPayloads) {
  const auto key = ConversationKey::from_bytes(std::array<std::uint8_t, 32>{7});
  // 40 bytes pad to 64: a 176-character payload, so a trimmed one is still long enough.
  const std::string text = "a plaintext that is forty bytes long....";
  const std::string valid = *encrypt(key, text, std::array<std::uint8_t, 32>{9});
  // 1 + 32 + 2 + 64 + 32 makes 131 bytes, which Base64 writes as 44 groups of 4 characters, the
  // last group ending in one padding character.
  ASSERT_EQ(valid.size(), 176u);
  auto raw = *enc::base64_decode(valid);

  const auto reencode = [](std::vector<std::uint8_t> bytes) { return enc::base64_encode(bytes); };
  // Each copy has one bit changed in a different part: the last byte belongs to the MAC, index 40
  // lies in the ciphertext that starts at 33, and index 1 is the first byte of the nonce.
  auto flipped_mac = raw;
  flipped_mac.back() ^= 1;
  auto flipped_cipher = raw;
  flipped_cipher[40] ^= 1;
  auto flipped_nonce = raw;
  flipped_nonce[1] ^= 1;
  auto version3 = raw;
  version3[0] = 3;

  struct Case {
    const char* name;
    std::string payload;
    std::string_view prefix;
  };
  // 131 and 87473 characters lie one outside the limits of 132 and 87472; 98 and 65604 decoded
  // bytes lie one outside 99 and 65603. Those 98 bytes still encode to 132 characters and the
  // 65604 to 87472, so both pass the character check and reach the check on the decoded size.
  const Case cases[] = {
      {"empty", "", "invalid payload length"},
      {"hash prefix", "#" + valid.substr(1), "unknown encryption version"},
      {"truncated", valid.substr(0, 131), "invalid payload length"},
      {"too long", std::string(87473, 'A'), "invalid payload length"},
      {"bad character", valid.substr(0, 10) + "*" + valid.substr(11), "invalid base64"},
      {"missing padding", valid.substr(0, valid.size() - 1), "invalid base64"},
      {"whitespace", valid.substr(0, 10) + "\n" + valid.substr(11), "invalid base64"},
      {"mac flipped", reencode(flipped_mac), "invalid MAC"},
      {"ciphertext flipped", reencode(flipped_cipher), "invalid MAC"},
      {"nonce flipped", reencode(flipped_nonce), "invalid MAC"},
      {"version 3", reencode(version3), "unknown encryption version"},
      {"decoded too short", reencode(std::vector<std::uint8_t>(98, 2)), "invalid payload length"},
      {"decoded too long", reencode(std::vector<std::uint8_t>(65604, 2)), "invalid payload length"},
  };
  for (const auto& c : cases) {
    auto r = decrypt(key, c.payload);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
  }
  // The undamaged payload must still open, which shows that the refusals above come from the
  // damage and not from the key or the text.
  EXPECT_EQ(decrypt(key, valid).value_or(""), text);
}

TEST(Nip44, WrongKeyFailsTheMac) {
  const auto key = ConversationKey::from_bytes(std::array<std::uint8_t, 32>{7});
  const auto other = ConversationKey::from_bytes(std::array<std::uint8_t, 32>{8});
  auto payload = encrypt(key, "secret");
  ASSERT_TRUE(payload.has_value());
  // Another conversation key gives another MAC key, so decrypt stops at the MAC and never returns
  // garbled text.
  EXPECT_EQ(decrypt(other, *payload).error().message(), "invalid MAC");
}

}  // namespace
}  // namespace vorn::platform::nostr::nip44
