/*
 * Exercises BIP-340 signing and verification from three sides. A fixed vector pins key derivation
 * and the verifier to known values, fresh signatures make a round trip through signer and
 * verifier, and tampered inputs must be refused. The last test puts the remembering verifier
 * through similar tampering over several rounds, since what it stored for one call could change
 * its answer to a later one.
 */
#include "platform/nostr/schnorr.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::platform::nostr {
namespace {

namespace enc = vorn::platform::encoding;

// The result is dereferenced unchecked, so the text has to be a literal that decodes to exactly N
// bytes: 128 hex digits for N = 64.
template <std::size_t N>
std::array<std::uint8_t, N> hex(std::string_view text) {
  return *enc::hex_decode_fixed<N>(text);
}

// BIP-340 test vector 0: secret key 3, message and auxiliary randomness zero.
TEST(Schnorr, VerifiesTheBip340Vector) {
  const auto key = *SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  EXPECT_EQ(key.public_key().to_hex(), "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
  const auto sig = hex<64>(
      "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca8215"
      "25f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f477df4900d310536c0");
  // The signature comes from the vector and not from our own signer, so a mistake shared by signer
  // and verifier would still show here.
  EXPECT_TRUE(verify_digest(key.public_key(), Digest{}, sig));
}

TEST(Schnorr, SignsWithFreshRandomnessAndVerifies) {
  const auto key = *SecretKey::from_hex("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
  const Digest digest = sha256("nostr:agent-auth:");
  auto a = sign_digest(key, digest);
  auto b = sign_digest(key, digest);
  // An assertion, not an expectation: the lines below dereference both results.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);  // auxiliary randomness differs
  EXPECT_TRUE(verify_digest(key.public_key(), digest, *a));
  EXPECT_TRUE(verify_digest(key.public_key(), digest, *b));
  // The overload for raw bytes has to parse the key itself, a path the two checks above do not
  // take.
  EXPECT_TRUE(verify_digest(std::span<const std::uint8_t, 32>(key.public_key().bytes()), digest, *a));
}

TEST(Schnorr, RefusesWhatWasNotSigned) {
  const auto key = *SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  const auto other = *SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  const Digest digest = sha256("message");
  const Signature good = *sign_digest(key, digest);
  Digest other_digest = digest;
  other_digest[31] ^= 1;
  Signature flipped_r = good, flipped_s = good;
  // A signature is 32 bytes of r followed by 32 bytes of s, so byte 0 changes r alone and byte 63
  // changes s alone.
  flipped_r[0] ^= 0x80;
  flipped_s[63] ^= 1;
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[31] = 5;  // x = 5 has no point on the curve
  // Guards the premise of the last case: were these bytes a valid key, that case would merely
  // repeat "other key".
  ASSERT_FALSE(PublicKey::is_valid(not_a_point));
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"other digest", verify_digest(key.public_key(), other_digest, good)},
      {"other key", verify_digest(other.public_key(), digest, good)},
      {"r changed", verify_digest(key.public_key(), digest, flipped_r)},
      {"s changed", verify_digest(key.public_key(), digest, flipped_s)},
      {"all zero", verify_digest(key.public_key(), digest, Signature{})},
      {"key is no point", verify_digest(not_a_point, digest, good)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
}

// The remembering check answers as the plain one, whatever it has seen:
// after the good signature passed (and is remembered), each change fails,
// and a refused signature stays refused when asked again.
TEST(Schnorr, RememberingCheckAnswersAsThePlainOne) {
  const auto key = *SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  const auto other = *SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  const Digest digest = sha256("message");
  const Signature good = *sign_digest(key, digest);
  Digest other_digest = digest;
  other_digest[31] ^= 1;
  Signature flipped = good;
  flipped[63] ^= 1;
  const std::span<const std::uint8_t, 32> bytes(key.public_key().bytes());
  // The signature is freshly made, so round 0 meets it for the first time; a refusal wrongly
  // stored as a pass would show in round 1.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(verify_digest_remembered(key.public_key(), digest, good)) << round;
    EXPECT_TRUE(verify_digest_remembered(bytes, digest, good)) << round;
    EXPECT_FALSE(verify_digest_remembered(key.public_key(), other_digest, good)) << round;
    EXPECT_FALSE(verify_digest_remembered(other.public_key(), digest, good)) << round;
    EXPECT_FALSE(verify_digest_remembered(key.public_key(), digest, flipped)) << round;
  }
}

}  // namespace
}  // namespace vorn::platform::nostr
