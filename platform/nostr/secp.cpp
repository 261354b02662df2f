#include "platform/nostr/secp.hpp"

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

}  // namespace vorn::platform::nostr::detail
