#pragma once
// NIP-98 HTTP authorisation: a kind-27235 event naming the URL, the method
// and optionally the SHA-256 of the body, sent as "Nostr " + base64(JSON).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr::nip98 {

inline constexpr std::uint16_t kHttpAuthKind = 27235;
// How far created_at may be from the verifier's clock.
inline constexpr std::int64_t kDefaultTimeWindowSeconds = 60;

struct HttpAuthRequest {
  std::string url;                  // the full request URL
  std::string method;               // "GET", "POST", ...
  std::optional<std::string> body;  // when set, a "payload" tag holds its SHA-256
  // Appended after u, method (and before payload), e.g. ["nonce", uuid].
  std::vector<Tag> extra_tags;
};

// Tags in order: ["u", url], ["method", method], extra tags, ["payload", hex].
UnsignedEvent http_auth_event(const HttpAuthRequest& request);

// "Nostr " + standard Base64 (with padding) of the event's compact JSON.
std::string header_value(const Event& event);

// Builds, signs and encodes in one step. A request whose URL or body holds
// the signing key in any form is refused (holds_signing_key), as sign
// refuses an event that does.
[[nodiscard]] vorn::Result<std::string, EventError> authorization_header(const SecretKey& key,
                                                                         const HttpAuthRequest& request,
                                                                         std::int64_t created_at);

// Reads an Authorization header value ("Nostr <base64>") into the event.
// Checks the form only; validate() checks what it says.
[[nodiscard]] vorn::Result<Event, EventError> parse_header(std::string_view header);

struct Expectation {
  std::string url;
  std::string method;
  std::optional<std::string> body;  // when set, the "payload" tag must match
  std::int64_t now = 0;
  std::int64_t time_window = kDefaultTimeWindowSeconds;
};

// Full server-side check: form, signature, kind, created_at within the
// window, "u" and "method" equal, payload hash when a body is expected.
[[nodiscard]] vorn::Result<Event, EventError> validate_header(std::string_view header, const Expectation& expected);

}  // namespace vorn::platform::nostr::nip98
