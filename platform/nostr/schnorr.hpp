#pragma once
// BIP-340 Schnorr signatures over a 32-byte digest: events sign their id,
// owner attestations and git commits sign the SHA-256 of their own message.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/nostr/crypto.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

class PublicKey;
class SecretKey;

using Signature = std::array<std::uint8_t, 64>;

struct SignatureError {
  std::string text;  // "the random source failed", "signing failed"
  const std::string& message() const { return text; }
};

// Signs with fresh auxiliary randomness; the copies of the key pair and the
// randomness are wiped.
[[nodiscard]] vorn::Result<Signature, SignatureError> sign_digest(const SecretKey& key, const Digest& digest);

// True when `signature` is `key`'s BIP-340 signature of `digest`.
bool verify_digest(const PublicKey& key, const Digest& digest, std::span<const std::uint8_t, 64> signature);
// The same for a key still in its 32 bytes; false when they are no x-only
// point. Parsed keys are cached per thread: streams of events come from few
// authors.
bool verify_digest(std::span<const std::uint8_t, 32> xonly_key, const Digest& digest,
                   std::span<const std::uint8_t, 64> signature);
// The same for what is read again and again (the profiles, notes and context
// that every turn reads anew): a check that passed is remembered by the
// thread, so the same key, digest and signature pass again at the cost of a
// comparison. The answer is always verify_digest's.
bool verify_digest_remembered(const PublicKey& key, const Digest& digest, std::span<const std::uint8_t, 64> signature);
bool verify_digest_remembered(std::span<const std::uint8_t, 32> xonly_key, const Digest& digest,
                              std::span<const std::uint8_t, 64> signature);

}  // namespace vorn::platform::nostr
