#pragma once
// Relay URLs as Nostr names them (NIP-01 "relay" tags, NIP-42 answers).

#include <expected>
#include <string>
#include <string_view>

namespace vorn::platform::nostr {

struct RelayUrlError {
  std::string text;
  const std::string& message() const { return text; }
};

// Checks a relay URL (one "://", ws or wss, a host) and writes it in its
// normal form: scheme and host in lower case, the default port dropped,
// trailing "/" removed unless the text had one.
[[nodiscard]] std::expected<std::string, RelayUrlError> normalize_relay_url(std::string_view relay_url);

}  // namespace vorn::platform::nostr
