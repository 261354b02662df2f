#include "platform/nostr/crypto.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/encoding/hex.hpp"

namespace vorn::platform::nostr {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the block and padding edges, and a long input,
// against OpenSSL's SHA-256, with the CPU's SHA instructions and without.
TEST(Crypto, Sha256MatchesOpenSsl) {
  std::string text;
  for (std::size_t n = 0; n <= 1100; ++n) {
    if (n > 300 && n != 1024 && n != 1100) {
      text.push_back(static_cast<char>((n * 131) & 0xff));
      continue;
    }
    Digest theirs{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), theirs.data());
    ASSERT_EQ(sha256(text), theirs) << "length " << n;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ASSERT_EQ(detail::sha256_portable(bytes), theirs) << "length " << n;
    text.push_back(static_cast<char>((n * 131) & 0xff));
  }
  const std::string big(1 << 20, '\xa5');
  Digest theirs{};
  SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), theirs.data());
  EXPECT_EQ(sha256(big), theirs);
  EXPECT_EQ(detail::sha256_portable(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())), theirs);
}

// RFC 4231 test case 2.
TEST(Crypto, HmacSha256KnownAnswer) {
  const std::string_view key = "Jefe", data = "what do ya want for nothing?";
  const auto mac = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(encoding::hex_encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Keys shorter than, as long as and longer than a block, and messages around
// the block and padding edges split in parts at every place, against
// OpenSSL's HMAC.
TEST(Crypto, HmacSha256MatchesOpenSslWholeAndInParts) {
  for (const std::size_t key_len : {0, 1, 32, 63, 64, 65, 131}) {
    std::vector<std::uint8_t> key(key_len);
    for (std::size_t i = 0; i < key_len; ++i) key[i] = static_cast<std::uint8_t>(0xaa ^ (i * 7));
    for (const std::size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 200}) {
      std::vector<std::uint8_t> data(len);
      for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 131);
      Digest theirs{};
      unsigned int theirs_len = 0;
      // OpenSSL refuses a null key pointer, as an empty vector's may be.
      const std::uint8_t none = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(),
                     data.size(), theirs.data(), &theirs_len),
                nullptr);
      ASSERT_EQ(hmac_sha256(key, data), theirs) << "key " << key_len << ", message " << len;
      const std::span<const std::uint8_t> all(data);
      for (std::size_t cut = 0; cut <= len; ++cut) {
        ASSERT_EQ(hmac_sha256(key, {all.first(cut), all.subspan(cut)}), theirs)
            << "key " << key_len << ", message " << len << " cut at " << cut;
      }
    }
  }
}

TEST(Crypto, ConstantTimeEqualAndRandom) {
  const std::array<std::uint8_t, 3> a{1, 2, 3}, b{1, 2, 4};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(2)));
  std::array<std::uint8_t, 32> r1{}, r2{};
  ASSERT_TRUE(random_bytes(r1) && random_bytes(r2));
  EXPECT_NE(r1, r2);
  secure_wipe(r1);
  EXPECT_EQ(r1, (std::array<std::uint8_t, 32>{}));
}

TEST(Crypto, WipingATextClearsItsWholeStorage) {
  // A text trimmed after reading keeps the cut bytes past its end.
  std::string secret(100, 'k');
  secret.resize(10);
  const std::size_t capacity = secret.capacity();
  secure_wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.capacity(), capacity);
  EXPECT_EQ(std::string_view(secret.data(), capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace vorn::platform::nostr
