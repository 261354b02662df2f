#pragma once
// The check of an inbound event's id and signature.

#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/error.hpp"

namespace vorn::core {

// Recomputes the id by the NIP-01 serialisation (a mismatch is InvalidId),
// then checks the BIP-340 signature over it against the author key (an
// author key that is no curve point, or a signature that does not verify,
// is InvalidSignature). Costly: run it off the async tasks.
[[nodiscard]] vorn::Result<void, VerificationError> verify_event(const platform::nostr::Event& event);

}  // namespace vorn::core
