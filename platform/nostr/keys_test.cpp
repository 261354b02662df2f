#include "platform/nostr/keys.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr {
namespace {

constexpr std::string_view kSecret3 = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPub3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// NIP-19's own example pair.
constexpr std::string_view kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
constexpr std::string_view kNsecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr std::string_view kNpubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

std::string upper(std::string_view s) { return vorn::platform::text::ascii::to_upper(s); }

TEST(SecretKey, ParsesEveryAcceptedSpelling) {
  const std::string spellings[] = {
      std::string(kNsecHex),
      upper(kNsecHex),
      std::string(kNsec),
      upper(kNsec),
  };
  for (const auto& text : spellings) {
    auto key = SecretKey::parse(text);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->to_hex(), kNsecHex);
    EXPECT_EQ(key->to_nsec(), kNsec);
  }
}

TEST(SecretKey, DerivesTheXOnlyPublicKey) {
  auto key = SecretKey::from_hex(kSecret3);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key().to_hex(), kPub3);
}

TEST(SecretKey, RejectsBadInputWithoutEchoingIt) {
  std::string bad_checksum(kNsec);
  bad_checksum[20] = bad_checksum[20] == 'q' ? 'p' : 'q';
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "invalid secret key: empty"},
      {"   ", "invalid secret key: expected 64 hex characters or nsec1..., got 3 characters"},
      // Taken as typed: a blank around the key is not dropped.
      {std::string(kNsecHex) + " ", "invalid secret key: expected 64 hex characters or nsec1..., got 65 characters"},
      {"\t" + std::string(kNsecHex), "invalid secret key: expected 64 hex characters or nsec1..., got 65 characters"},
      {std::string(kNsec) + "\n", "invalid secret key (nsec): invalid character"},
      {" " + std::string(kNsec), "invalid secret key (hex): invalid character"},
      {std::string(63, 'a'), "invalid secret key: expected 64 hex characters or nsec1..., got 63 characters"},
      {std::string(63, 'a') + "g", "invalid secret key (hex): invalid character"},
      {std::string(64, '0'), "invalid secret key: out of range (zero or not below the curve order)"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "invalid secret key: out of range (zero or not below the curve order)"},
      {std::string(64, 'f'), "invalid secret key: out of range (zero or not below the curve order)"},
      {bad_checksum, "invalid secret key (nsec): bad checksum"},
      {std::string(kNpub), "invalid secret key: got a public key (npub), expected nsec1... or 64 hex characters"},
      {"nsec1" + std::string(kNsec.substr(5, 20)), "invalid secret key (nsec): bad checksum"},
  };
  for (const auto& c : cases) {
    auto key = SecretKey::parse(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().message(), c.message) << c.text;
    if (c.text.size() > 8) {
      EXPECT_EQ(key.error().message().find(c.text.substr(5, 8)), std::string::npos);
    }
  }
  // A public-key bech32 passed to the nsec reader names the prefixes only.
  EXPECT_EQ(SecretKey::from_nsec(kNpub).error().message(),
            "invalid secret key (nsec): bech32: wrong prefix: expected \"nsec\", got \"npub\"");
}

TEST(SecretKey, GenerateGivesDistinctValidKeys) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(*a == *b);
  auto again = SecretKey::parse(a->to_nsec());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *a);
  EXPECT_EQ(again->public_key(), a->public_key());
}

TEST(SecretKey, MoveWipesTheSource) {
  auto key = SecretKey::from_hex(kNsecHex);
  ASSERT_TRUE(key.has_value());
  SecretKey moved = std::move(*key);
  const auto& gone = key->secret_bytes();
  EXPECT_TRUE(std::all_of(gone.begin(), gone.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(
      std::all_of(key->keypair_bytes().begin(), key->keypair_bytes().end(), [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(moved.to_hex(), kNsecHex);

  SecretKey assigned = *SecretKey::from_hex(kSecret3);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.to_hex(), kNsecHex);
  EXPECT_EQ(moved.to_hex(), std::string(64, '0'));
}

TEST(SecretKey, CopiesAreIndependent) {
  auto key = SecretKey::from_hex(kNsecHex);
  ASSERT_TRUE(key.has_value());
  SecretKey copy = *key;
  EXPECT_TRUE(copy == *key);
  EXPECT_EQ(copy.public_key().to_hex(), kNpubHex);
}

TEST(SecretKey, PrintsRedacted) {
  auto key = SecretKey::from_hex(kNsecHex);
  ASSERT_TRUE(key.has_value());
  std::ostringstream out;
  PrintTo(*key, &out);
  EXPECT_EQ(out.str().find(kNsecHex), std::string::npos);
  EXPECT_NE(out.str().find("redacted"), std::string::npos);
  EXPECT_NE(out.str().find(kNpubHex), std::string::npos);
}

TEST(PublicKey, ParsesHexAndNpub) {
  for (const std::string& text :
       {std::string(kNpubHex), upper(kNpubHex), std::string(kNpub), upper(kNpub), " " + std::string(kNpub) + "\r\n"}) {
    auto key = PublicKey::parse(text);
    ASSERT_TRUE(key.has_value()) << text << ": " << key.error().message();
    EXPECT_EQ(key->to_hex(), kNpubHex);
    EXPECT_EQ(key->to_npub(), kNpub);
  }
}

TEST(PublicKey, RejectsBadInput) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "invalid public key: empty"},
      {"abc", "invalid public key: expected 64 hex characters or npub1..., got 3 characters"},
      {std::string(63, 'a') + "z", "invalid public key: invalid hex character 'z' at position 63"},
      // BIP-340 test vector 5: not the x coordinate of a curve point.
      {"eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34",
       "invalid public key: not a point on the curve"},
      // Not below the field size.
      {std::string(64, 'f'), "invalid public key: not a point on the curve"},
      {std::string(kNsec), "invalid public key: expected 64 hex characters or npub1..., got 63 characters"},
      {"npub1" + std::string(58, 'q'), "invalid public key: bech32: bad checksum"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::parse(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(PublicKey::from_npub(kNsec).error().message(),
            "invalid public key: bech32: wrong prefix: expected \"npub\", got \"nsec\"");
}

TEST(PublicKey, ValidityCheck) {
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(PublicKey::is_valid(zero));
  auto key = PublicKey::from_hex(kPub3);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(PublicKey::is_valid(key->bytes()));
}

}  // namespace
}  // namespace vorn::platform::nostr
