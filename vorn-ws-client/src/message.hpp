#pragma once
// What the relay sends over the WebSocket, parsed, and the NIP-42
// authentication event that answers its challenge.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-ws-client/src/error.hpp"

namespace vorn::ws_client {

inline constexpr std::uint16_t kAuthEventKind = 22242;

struct RelayMessage {
  struct Event {
    std::string subscription_id;
    // On the heap: events are large, the other messages small.
    std::shared_ptr<const platform::nostr::Event> event;
  };
  struct Ok {
    // As the relay sent it; not checked to be hex.
    std::string event_id;
    bool accepted = false;
    std::string message;
    bool operator==(const Ok&) const = default;
  };
  struct Eose {
    std::string subscription_id;
    bool operator==(const Eose&) const = default;
  };
  struct Closed {
    std::string subscription_id;
    std::string message;
    bool operator==(const Closed&) const = default;
  };
  struct Notice {
    std::string message;
    bool operator==(const Notice&) const = default;
  };
  struct Auth {
    std::string challenge;
    bool operator==(const Auth&) const = default;
  };
  struct Count {
    std::string subscription_id;
    std::uint64_t count = 0;
    bool operator==(const Count&) const = default;
  };

  std::variant<Event, Ok, Eose, Closed, Notice, Auth, Count> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

// One text frame's payload. Not JSON or not an array: Json. An array that is
// not a relay message: UnexpectedMessage with the whole text (or "unknown
// message type: X"). An EVENT whose event cannot be read: Json.
std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view text);

// The kind-22242 answer to `challenge`, tags in order: challenge, relay, the
// owner attestation tag when given, the client tag when is_agent is given.
std::expected<platform::nostr::Event, WsClientError> build_auth_event(
    std::string_view challenge, std::string_view relay_url, const platform::nostr::SecretKey& keys,
    const std::optional<platform::nostr::Tag>& auth_tag, std::optional<bool> is_agent);

// The relay tag's value for a relay URL: checked (one "://", ws or wss, a
// host) and serialised, trailing "/" removed unless the text had one.
std::expected<std::string, WsClientError> relay_tag_url(std::string_view relay_url);

}  // namespace vorn::ws_client
