/*
 * Builds the unsigned answer to a relay's challenge and signs it in one step; when signing fails,
 * the caller gets the error from sign unchanged, so both outcomes travel in the one Result.
 */
#include "platform/nostr/nip42.hpp"

#include "platform/result/result.hpp"

namespace vorn::platform::nostr::nip42 {

UnsignedEvent auth_event(std::string_view relay_url, std::string_view challenge) {
  UnsignedEvent event;
  event.kind = kAuthKind;
  event.tags.push_back({"relay", std::string(relay_url)});
  event.tags.push_back({"challenge", std::string(challenge)});
  return event;
}

vorn::Result<Event, EventError> sign_auth_event(const SecretKey& key, std::string_view relay_url,
                                                std::string_view challenge, std::int64_t created_at) {
  return sign(auth_event(relay_url, challenge), key, created_at);
}

}  // namespace vorn::platform::nostr::nip42
