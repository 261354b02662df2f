/*
 * Turns one text frame from a relay into a typed message or an error. The text is parsed as JSON,
 * the first element picks the branch, and each branch checks the positions it needs before it
 * builds its variant alternative. Failures fall into two kinds: Json for text or an event that
 * does not read, and Unexpected for an array of the wrong shape or an unknown type.
 */
#include "platform/nostr/relay_message.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

namespace json = platform::json;

namespace {

// Keeps the whole frame as the error text, so the caller can see what arrived, not just which
// position was wrong.
vorn::Result<RelayMessage, RelayMessageError> unexpected_whole(std::string_view text) {
  return std::unexpected(RelayMessageError{RelayMessageError::Kind::Unexpected, std::string(text)});
}

RelayMessageError json_error(std::string text) { return {RelayMessageError::Kind::Json, std::move(text)}; }
RelayMessageError unexpected(std::string text) { return {RelayMessageError::Kind::Unexpected, std::move(text)}; }

// The argument's type selects the variant alternative, so each branch must pass exactly the struct
// it means.
RelayMessage message(auto value) { return RelayMessage{std::move(value)}; }

}  // namespace

vorn::Result<RelayMessage, RelayMessageError> parse_relay_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(json_error(parsed.error().message()));
  const json::Json& array = *parsed;
  if (!array.is_array())
    return std::unexpected(json_error("expected a JSON array, got " + std::string(array.type_name())));
  if (array.empty() || !array[0].is_string()) return unexpected_whole(text);
  const std::string type = array[0].get<std::string>();
  // Null stands for both a missing element and one that is not a string. Each caller decides
  // whether that is an error or an omitted optional. The pointer leads into the parsed array and
  // is valid only while that lives.
  const auto string_at = [&](std::size_t i) -> const json::Json* {
    return i < array.size() && array[i].is_string() ? &array[i] : nullptr;
  };

  if (type == "EVENT") {
    const auto* sub = string_at(1);
    if (sub == nullptr || array.size() < 3) return unexpected_whole(text);
    // An event that does not read is a Json error with the reader's own message, unlike a missing
    // one, which returns the whole frame.
    auto event = event_from_json(array[2]);
    if (!event) return std::unexpected(json_error(event.error().message()));
    return message(RelayMessage::Event{sub->get<std::string>(), std::make_shared<const Event>(std::move(*event))});
  }
  if (type == "OK") {
    const auto* id = string_at(1);
    if (id == nullptr) return unexpected_whole(text);
    RelayMessage::Ok ok{id->get<std::string>()};
    // Only a JSON true counts as accepted: ["OK", id], ["OK", id, 1] and ["OK", id, "true"] all
    // read as false.
    ok.accepted = array.size() > 2 && array[2].is_boolean() && array[2].get<bool>();
    if (const auto* m = string_at(3)) ok.message = m->get<std::string>();
    return message(std::move(ok));
  }
  if (type == "EOSE") {
    const auto* sub = string_at(1);
    if (sub == nullptr) return unexpected_whole(text);
    return message(RelayMessage::Eose{sub->get<std::string>()});
  }
  if (type == "AUTH") {
    const auto* challenge = string_at(1);
    if (challenge == nullptr) return unexpected_whole(text);
    return message(RelayMessage::Auth{challenge->get<std::string>()});
  }
  if (type == "CLOSED") {
    const auto* sub = string_at(1);
    if (sub == nullptr) return unexpected_whole(text);
    RelayMessage::Closed closed{sub->get<std::string>()};
    if (const auto* m = string_at(2)) closed.message = m->get<std::string>();
    return message(std::move(closed));
  }
  if (type == "NOTICE") {
    // This branch cannot fail: without a string at position 1 the message stays empty.
    RelayMessage::Notice notice;
    if (const auto* m = string_at(1)) notice.message = m->get<std::string>();
    return message(std::move(notice));
  }
  if (type == "COUNT") {
    const auto* sub = string_at(1);
    if (sub == nullptr || array.size() < 3 || !array[2].is_object()) return unexpected_whole(text);
    const auto it = array[2].find("count");
    // A negative number or a string is refused here, so {"count":-1} gives an error and not a huge
    // unsigned value. The end test must come before the iterator is read.
    if (it == array[2].end() || !it->is_number_unsigned()) {
      return unexpected_whole(text);
    }
    return message(RelayMessage::Count{sub->get<std::string>(), it->get<std::uint64_t>()});
  }
  // Type names are compared exactly, so "event" in lower case ends up here as well.
  return std::unexpected(unexpected("unknown message type: " + type));
}

}  // namespace vorn::platform::nostr
