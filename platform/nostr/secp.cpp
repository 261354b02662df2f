#include "platform/nostr/secp.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/invariant/invariant.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::platform::nostr::detail {
namespace {

secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) invariant::fail("cannot create the secp256k1 context");
  std::array<std::uint8_t, 32> seed{};
  // Randomisation only hardens signing against side channels; an RNG failure
  // leaves a working context.
  if (random_bytes(seed) && secp256k1_context_randomize(ctx, seed.data()) != 1) {
    std::fputs("warning: secp256k1 context randomisation failed\n", stderr);
  }
  secure_wipe(seed);
  return ctx;
}

}  // namespace

const secp256k1_context* secp_context() {
  static const secp256k1_context* const ctx = make_context();
  return ctx;
}

// Parsing an x-only key costs a square root, about a tenth of a verification.
// Each thread keeps the last parsed keys (public data) in a small
// direct-mapped table.
bool parse_xonly_cached(std::span<const std::uint8_t, 32> bytes, secp256k1_xonly_pubkey& out) {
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
  if (secp256k1_xonly_pubkey_parse(secp_context(), &out, bytes.data()) != 1) return false;
  slot.used = true;
  std::ranges::copy(bytes, slot.bytes.begin());
  slot.parsed = out;
  return true;
}

}  // namespace vorn::platform::nostr::detail
