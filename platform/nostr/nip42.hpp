#pragma once
// NIP-42 client authentication: a kind-22242 event naming the relay and the
// challenge it sent.

#include <cstdint>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr::nip42 {

inline constexpr std::uint16_t kAuthKind = 22242;

// Tags: ["relay", relay_url], ["challenge", challenge]; empty content.
UnsignedEvent auth_event(std::string_view relay_url, std::string_view challenge);

[[nodiscard]] vorn::Result<Event, EventError> sign_auth_event(const SecretKey& key, std::string_view relay_url,
                                                              std::string_view challenge, std::int64_t created_at);

}  // namespace vorn::platform::nostr::nip42
