#pragma once
// The process-wide libsecp256k1 context (internal to this library).

#include <secp256k1.h>

namespace vorn::platform::nostr::detail {

// Created once, on first use, randomised against side channels; safe to use
// from any thread since every call here takes it as const.
const secp256k1_context* secp_context();

}  // namespace vorn::platform::nostr::detail
