#pragma once
// Opening and authenticating the relay WebSocket (NIP-42). Messages that
// arrive during the handshake are kept, in order, for the relay task.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/ws/ws.hpp"
#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/message.hpp"
#include "vorn-acp/src/relay/runtime.hpp"

namespace vorn::acp::relay {

inline constexpr std::chrono::seconds kOpenLimit{30};
inline constexpr std::chrono::seconds kChallengeLimit{20};
inline constexpr std::chrono::seconds kAuthOkLimit{20};
inline constexpr std::uint16_t kAuthEventKind = 22242;

using SocketPtr = std::shared_ptr<platform::ws::WebSocket>;

struct Connected {
  SocketPtr socket;
  // What the relay sent before the link was up, in arrival order.
  std::vector<RelayMessage> handshake;
};

// The NIP-42 answer: without an attestation the tags are challenge, then
// relay (the URL in its normal form); with one, relay (the URL as
// configured), challenge, then the attestation tag.
[[nodiscard]] vorn::Result<platform::nostr::Event, RelayError> build_auth_response(
    std::string_view relay_url, const platform::nostr::SecretKey& keys,
    const std::optional<platform::nostr::Tag>& auth_tag, std::string_view challenge, std::int64_t now);

// Builds, signs and sends the answer; returns its event id.
[[nodiscard]] boost::asio::awaitable<vorn::Result<std::string, RelayError>> send_auth_response(
    platform::ws::WebSocket& ws, std::string_view relay_url, const platform::nostr::SecretKey& keys,
    const std::optional<platform::nostr::Tag>& auth_tag, std::string_view challenge, const LinkRuntime& runtime);

// Opens the link and authenticates. The link counts as up only on the
// relay's OK for our own AUTH event; OKs for other events are kept in the
// handshake buffer for their senders. The arguments must outlive the call.
[[nodiscard]] boost::asio::awaitable<vorn::Result<Connected, RelayError>> do_connect(
    const std::string& relay_url, const platform::nostr::SecretKey& keys,
    const std::optional<platform::nostr::Tag>& auth_tag, const LinkRuntime& runtime);

}  // namespace vorn::acp::relay
