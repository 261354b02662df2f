#include "vorn-acp/src/relay/message.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp::relay {

namespace nostr = platform::nostr;

namespace {

// Counts answer COUNT requests, which the link never sends: whatever its
// shape, a COUNT frame is a type the link does not take.
bool is_count_frame(std::string_view text) {
  auto parsed = platform::json::parse(text);
  return parsed && parsed->is_array() && !parsed->empty() && (*parsed)[0] == "COUNT";
}

RelayError unknown_count() { return RelayError::unexpected_message("unknown message type: COUNT"); }

}  // namespace

vorn::Result<RelayMessage, RelayError> parse_relay_message(std::string_view text) {
  auto parsed = nostr::parse_relay_message(text);
  if (!parsed) {
    if (parsed.error().kind == nostr::RelayMessageError::Kind::Json) {
      return std::unexpected(RelayError::json(std::move(parsed.error().text)));
    }
    if (is_count_frame(text)) return std::unexpected(unknown_count());
    return std::unexpected(RelayError::unexpected_message(std::move(parsed.error().text)));
  }
  if (parsed->get_if<RelayMessage::Count>() != nullptr) return std::unexpected(unknown_count());
  return std::move(*parsed);
}

}  // namespace vorn::acp::relay
