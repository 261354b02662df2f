#include "platform/nostr/schnorr.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/secp.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

namespace {

// Signature checks that passed, for what is read again and again (the same
// profiles and notes on every turn): the key, the digest and the signature,
// in a small direct-mapped table of the thread's, made on the first use.
// A check is a pure function of these bytes, so a hit is as good as the
// curve arithmetic it saves.
class PassedChecks {
 public:
  bool contains(std::span<const std::uint8_t, 32> key, const Digest& digest,
                std::span<const std::uint8_t, 64> signature) const {
    const Slot& slot = slots_[index(digest)];
    return slot.used && std::ranges::equal(slot.digest, digest) && std::ranges::equal(slot.key, key) &&
           std::ranges::equal(slot.signature, signature);
  }
  void insert(std::span<const std::uint8_t, 32> key, const Digest& digest,
              std::span<const std::uint8_t, 64> signature) {
    Slot& slot = slots_[index(digest)];
    slot.used = true;
    std::ranges::copy(key, slot.key.begin());
    std::ranges::copy(digest, slot.digest.begin());
    std::ranges::copy(signature, slot.signature.begin());
  }

 private:
  struct Slot {
    bool used = false;
    std::array<std::uint8_t, 32> key{};
    Digest digest{};
    std::array<std::uint8_t, 64> signature{};
  };
  // Digests are uniform: their first bytes spread the slots.
  static std::size_t index(const Digest& digest) { return (digest[0] | (digest[1] << 8)) % kSlots; }
  static constexpr std::size_t kSlots = 64;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

vorn::Result<Signature, SignatureError> sign_digest(const SecretKey& key, const Digest& digest) {
  std::array<std::uint8_t, 32> aux;
  if (!random_bytes(aux)) return std::unexpected(SignatureError{"the random source failed"});
  secp256k1_keypair keypair;
  static_assert(sizeof keypair.data == 96);
  std::memcpy(keypair.data, key.keypair_bytes().data(), sizeof keypair.data);
  Signature signature{};
  const int ok =
      secp256k1_schnorrsig_sign32(detail::secp_context(), signature.data(), digest.data(), &keypair, aux.data());
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(keypair.data), sizeof keypair.data));
  secure_wipe(aux);
  if (ok != 1) return std::unexpected(SignatureError{"signing failed"});
  return signature;
}

bool verify_digest(std::span<const std::uint8_t, 32> xonly_key, const Digest& digest,
                   std::span<const std::uint8_t, 64> signature) {
  const secp256k1_context* ctx = detail::secp_context();
  secp256k1_xonly_pubkey point;
  return detail::parse_xonly_cached(xonly_key, point) &&
         secp256k1_schnorrsig_verify(ctx, signature.data(), digest.data(), digest.size(), &point) == 1;
}

bool verify_digest(const PublicKey& key, const Digest& digest, std::span<const std::uint8_t, 64> signature) {
  return verify_digest(std::span<const std::uint8_t, 32>(key.bytes()), digest, signature);
}

bool verify_digest_remembered(std::span<const std::uint8_t, 32> xonly_key, const Digest& digest,
                              std::span<const std::uint8_t, 64> signature) {
  thread_local std::unique_ptr<PassedChecks> passed;
  if (passed && passed->contains(xonly_key, digest, signature)) return true;
  if (!verify_digest(xonly_key, digest, signature)) return false;
  if (!passed) passed = std::make_unique<PassedChecks>();
  passed->insert(xonly_key, digest, signature);
  return true;
}

bool verify_digest_remembered(const PublicKey& key, const Digest& digest, std::span<const std::uint8_t, 64> signature) {
  return verify_digest_remembered(std::span<const std::uint8_t, 32>(key.bytes()), digest, signature);
}

}  // namespace vorn::platform::nostr
