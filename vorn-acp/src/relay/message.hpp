#pragma once
// One relay-to-client text frame, parsed, as the relay link sees it.

#include <memory>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/nostr/relay_message.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/error.hpp"

namespace vorn::acp::relay {

using EventPtr = std::shared_ptr<const platform::nostr::Event>;
using RelayMessage = platform::nostr::RelayMessage;

// Not JSON, or not an array: Json. An empty array, a first element that is
// no string, a known type with its fields missing: UnexpectedMessage with the
// whole text; a type the link does not take (COUNT included):
// UnexpectedMessage "unknown message type: X". An EVENT whose event object
// does not read: Json. The event's id and signature are not checked here.
[[nodiscard]] vorn::Result<RelayMessage, RelayError> parse_relay_message(std::string_view text);

}  // namespace vorn::acp::relay
