#pragma once
// What a relay sends over the WebSocket (NIP-01, NIP-42, NIP-45), parsed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

struct RelayMessage {
  struct Event {
    std::string subscription_id;
    // On the heap: events are large, the other messages small.
    std::shared_ptr<const nostr::Event> event;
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

struct RelayMessageError {
  enum class Kind {
    Json,        // not JSON, not an array, or an EVENT whose event does not read
    Unexpected,  // an array that is no relay message
  };
  Kind kind = Kind::Unexpected;
  // Json: the reader's text. Unexpected: the whole frame, or
  // "unknown message type: X" for a type this reader does not know.
  std::string text;
  const std::string& message() const { return text; }
};

// One text frame. Elements beyond those a message type uses are ignored;
// missing optional ones read as false or "". The event's id and signature
// are not checked here.
[[nodiscard]] vorn::Result<RelayMessage, RelayMessageError> parse_relay_message(std::string_view text);

}  // namespace vorn::platform::nostr
