#include "vorn-core/verification.hpp"

#include "platform/result/result.hpp"

namespace vorn::core {

vorn::Result<void, VerificationError> verify_event(const platform::nostr::Event& event) {
  using platform::nostr::EventErrorKind;

  std::string computed = platform::nostr::compute_id(event);
  if (computed != event.id) return std::unexpected(VerificationError::invalid_id(std::move(computed), event.id));

  // The id is known good here, so what the library can still refuse is the
  // author key, the signature or text that is not UTF-8.
  auto verified = platform::nostr::verify(event);
  if (verified) return {};
  switch (verified.error().kind) {
    case EventErrorKind::invalid_shape:
    case EventErrorKind::invalid_signature:
      return std::unexpected(VerificationError::invalid_signature());
    case EventErrorKind::invalid_id:
      return std::unexpected(VerificationError::invalid_id(std::move(computed), event.id));
    default:
      return std::unexpected(VerificationError::secp256k1(verified.error().text));
  }
}

}  // namespace vorn::core
