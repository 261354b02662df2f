#include "vorn-acp/src/relay/message.hpp"

#include <utility>

namespace vorn::acp::relay {

namespace nostr = platform::nostr;

std::expected<RelayMessage, RelayError> parse_relay_message(std::string_view text) {
  auto parsed = nostr::parse_relay_message(text);
  if (!parsed) {
    if (parsed.error().kind == nostr::RelayMessageError::Kind::Json) {
      return std::unexpected(RelayError::json(std::move(parsed.error().text)));
    }
    return std::unexpected(RelayError::unexpected_message(std::move(parsed.error().text)));
  }
  // Counts answer COUNT requests, which the link never sends.
  if (parsed->get_if<RelayMessage::Count>() != nullptr) {
    return std::unexpected(RelayError::unexpected_message("unknown message type: COUNT"));
  }
  return std::move(*parsed);
}

}  // namespace vorn::acp::relay
