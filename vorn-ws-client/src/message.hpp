#pragma once
// What the relay sends over the WebSocket, parsed, and the NIP-42
// authentication event that answers its challenge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_message.hpp"
#include "platform/result/result.hpp"
#include "vorn-ws-client/src/error.hpp"

namespace vorn::ws_client {

inline constexpr std::uint16_t kAuthEventKind = 22242;

// The frames a relay sends, as the Nostr library reads them.
using RelayMessage = platform::nostr::RelayMessage;

// One text frame's payload. Not JSON or not an array: Json. An array that is
// not a relay message: UnexpectedMessage with the whole text (or "unknown
// message type: X"). An EVENT whose event cannot be read: Json.
[[nodiscard]] vorn::Result<RelayMessage, WsClientError> parse_relay_message(std::string_view text);

// The kind-22242 answer to `challenge`, tags in order: challenge, relay, the
// owner attestation tag when given, the client tag when is_agent is given.
[[nodiscard]] vorn::Result<platform::nostr::Event, WsClientError> build_auth_event(
    std::string_view challenge, std::string_view relay_url, const platform::nostr::SecretKey& keys,
    const std::optional<platform::nostr::Tag>& auth_tag, std::optional<bool> is_agent);

// The relay tag's value for a relay URL: checked (one "://", ws or wss, a
// host) and serialised, trailing "/" removed unless the text had one.
[[nodiscard]] vorn::Result<std::string, WsClientError> relay_tag_url(std::string_view relay_url);

}  // namespace vorn::ws_client
