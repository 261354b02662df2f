#include "platform/nostr/schnorr.hpp"

#include <algorithm>
#include <cstring>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/secp.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

namespace {

// Parsing an x-only key costs a square root, about a tenth of a verification.
// Each thread keeps the last parsed keys (public data) in a small
// direct-mapped table.
bool parse_xonly_cached(const secp256k1_context* ctx, std::span<const std::uint8_t, 32> bytes,
                        secp256k1_xonly_pubkey& out) {
  struct Slot {
    bool used = false;
    std::array<std::uint8_t, 32> bytes{};
    secp256k1_xonly_pubkey parsed{};
  };
  thread_local std::array<Slot, 64> cache{};
  Slot& slot = cache[(bytes[0] ^ bytes[31]) & 63];
  if (slot.used && std::ranges::equal(slot.bytes, bytes)) {
    out = slot.parsed;
    return true;
  }
  if (secp256k1_xonly_pubkey_parse(ctx, &out, bytes.data()) != 1) return false;
  slot.used = true;
  std::ranges::copy(bytes, slot.bytes.begin());
  slot.parsed = out;
  return true;
}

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
  return parse_xonly_cached(ctx, xonly_key, point) &&
         secp256k1_schnorrsig_verify(ctx, signature.data(), digest.data(), digest.size(), &point) == 1;
}

bool verify_digest(const PublicKey& key, const Digest& digest, std::span<const std::uint8_t, 64> signature) {
  return verify_digest(std::span<const std::uint8_t, 32>(key.bytes()), digest, signature);
}

}  // namespace vorn::platform::nostr
