#pragma once
// The process-wide libsecp256k1 context (internal to this library).

#include <cstdint>
#include <span>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

namespace vorn::platform::nostr::detail {

// Created once, on first use, randomised against side channels; safe to use
// from any thread since every call here takes it as const.
const secp256k1_context* secp_context();

// Parses an x-only public key through a small per-thread cache; false when
// the bytes are no point on the curve.
bool parse_xonly_cached(std::span<const std::uint8_t, 32> bytes, secp256k1_xonly_pubkey& out);

}  // namespace vorn::platform::nostr::detail
