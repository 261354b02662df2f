#include "vorn-cli/src/commands/identity_records.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"

namespace vorn::cli::commands {

namespace {

using platform::json::Json;
namespace ascii = platform::text::ascii;

const std::string* text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

CliError malformed(std::string_view why) {
  return CliError::other("archived-identities event is malformed: " + std::string(why));
}

}  // namespace

std::string presence_subject(const Json& event) {
  if (const auto tags = event.is_object() ? event.find("tags") : event.end(); event.is_object() && tags != event.end() &&
                                                                               tags->is_array()) {
    for (const Json& tag : *tags) {
      if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string()) return tag[1].get<std::string>();
    }
  }
  const std::string* author = text_of(event, "pubkey");
  return author != nullptr ? *author : std::string();
}

std::expected<std::vector<std::string>, CliError> archived_keys_from_event(const Json& event,
                                                                           std::string_view relay_key) {
  auto parsed = platform::nostr::event_from_json(event);
  if (!parsed) return std::unexpected(malformed(parsed.error().message()));
  if (parsed->pubkey != relay_key) {
    return std::unexpected(CliError::other("archived-identities event is not signed by the relay key " +
                                           std::string(relay_key) + " (author " + parsed->pubkey + ")"));
  }
  if (auto valid = platform::nostr::verify(*parsed); !valid) {
    return std::unexpected(CliError::other("archived-identities event failed verification: " + valid.error().message()));
  }
  bool is_protected = false;
  std::vector<std::string> keys;
  for (const auto& tag : parsed->tags) {
    if (tag.size() == 1 && tag[0] == "-") is_protected = true;
    if (tag.size() < 2 || tag[0] != "p") continue;
    const std::string& key = tag[1];
    if (key.size() != 64 || !std::all_of(key.begin(), key.end(), ascii::is_hex_digit))
      return std::unexpected(malformed("invalid archived pubkey: " + key));
    keys.push_back(ascii::to_lower(key));
  }
  if (!is_protected) return std::unexpected(CliError::other("archived-identities event lacks the protected-event tag"));
  return keys;
}

platform::async::awaitable<std::expected<std::vector<std::string>, CliError>> fetch_archived_snapshot(
    const client::VornClient& client) {
  auto relay_key = co_await messages::fetch_relay_self_key(client, messages::InfoRequestErrors::as_document_failure);
  if (!relay_key) co_return std::unexpected(std::move(relay_key.error()));
  Json filter{{"authors", Json::array({*relay_key})}, {"kinds", Json::array({kArchivedIdentitiesKind})}, {"limit", 1}};
  auto body = co_await client.query(std::move(filter));
  if (!body) co_return std::unexpected(CliError::other("failed to query archived-identities list: " + body.error().message()));
  auto events = platform::json::parse(*body);
  if (!events) co_return std::unexpected(CliError::other("invalid query response: " + events.error().message()));
  if (!events->is_array()) co_return std::unexpected(CliError::other("invalid query response: expected an array of events"));
  if (events->empty()) co_return std::vector<std::string>{};
  co_return archived_keys_from_event(events->front(), *relay_key);
}

}  // namespace vorn::cli::commands
