/*
 * Reads whom a presence record speaks for and obtains the relay's archived identities in a form
 * that can be relied on only after checking. The fetch first learns the relay's key, then asks for
 * one event by that key, and hands both to the verifier, which returns the listed keys or the
 * first check that failed. The key has to come first because it is both the query's author filter
 * and the value the event's author is compared with.
 */
#include "vorn-cli/src/commands/identity_records.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"

namespace vorn::cli::commands {

namespace {

using platform::json::Json;
namespace ascii = platform::text::ascii;

CliError malformed(std::string_view why) {
  return CliError::other("archived-identities event is malformed: " + std::string(why));
}

}  // namespace

std::string presence_subject(const Json& event) {
  // find is called only on an object; for other JSON the end iterator fills in, and the repeated
  // is_object test keeps it from being compared or read.
  if (const auto tags = event.is_object() ? event.find("tags") : event.end();
      event.is_object() && tags != event.end() && tags->is_array()) {
    for (const Json& tag : *tags) {
      if (tag.is_array() && tag.size() >= 2 && tag[0] == "p" && tag[1].is_string()) return tag[1].get<std::string>();
    }
  }
  return platform::json::text_or(event, "pubkey");
}

Result<std::vector<std::string>> verify_archived_event(const platform::nostr::Event& event,
                                                       std::string_view relay_key) {
  if (event.kind != kArchivedIdentitiesKind) {
    return std::unexpected(CliError::other("archived-identities event has wrong kind: " + std::to_string(event.kind)));
  }
  // Only the event's side is lower-cased, so a relay_key with capitals would never match.
  const std::string author = ascii::to_lower(event.pubkey);
  if (author != relay_key) {
    return std::unexpected(CliError::other("archived-identities event author " + author +
                                           " does not match relay self " + std::string(relay_key)));
  }
  std::size_t protection = 0;
  for (const auto& tag : event.tags) {
    // A bare "-" is counted, while one with further elements is refused at once instead of being
    // skipped, so ["-", "x"] next to a valid ["-"] still fails.
    if (tag.empty() || tag[0] != "-") continue;
    if (tag.size() > 1) {
      return std::unexpected(
          CliError::other("archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"));
    }
    ++protection;
  }
  if (protection != 1) {
    return std::unexpected(CliError::other("archived-identities event must have exactly one NIP-70 '-' tag, found " +
                                           std::to_string(protection)));
  }
  // The id is recomputed from the content before the signature is checked, so an altered event is
  // reported as a bad id and not as a bad signature.
  if (platform::nostr::compute_id(event) != ascii::to_lower(event.id)) {
    return std::unexpected(
        CliError::other("archived-identities event failed cryptographic verification: Invalid event ID"));
  }
  if (!platform::nostr::verify(event)) {
    return std::unexpected(
        CliError::other("archived-identities event failed cryptographic verification: Invalid signature"));
  }
  std::vector<std::string> keys;
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "p") continue;
    const std::string& key = tag[1];
    // A "p" value that is not 64 hex digits is left out without failing the whole list; repeated
    // keys stay repeated.
    if (key.size() == 64 && std::all_of(key.begin(), key.end(), ascii::is_hex_digit)) keys.push_back(key);
  }
  return keys;
}

platform::async::awaitable<Result<std::vector<std::string>>> fetch_archived_snapshot(const client::VornClient& client) {
  auto relay_key = co_await messages::fetch_relay_self_key(client, messages::InfoRequestErrors::as_document_failure);
  if (!relay_key) co_return std::unexpected(std::move(relay_key.error()));
  // The filter is only a request: what comes back is checked again for kind and author below. With
  // limit 1, just the front element is read.
  Json filter{{"authors", Json::array({*relay_key})}, {"kinds", Json::array({kArchivedIdentitiesKind})}, {"limit", 1}};
  auto body = co_await client.query(std::move(filter));
  if (!body)
    co_return std::unexpected(CliError::other("failed to query archived-identities list: " + body.error().message()));
  auto events = platform::json::parse(*body);
  if (!events) co_return std::unexpected(CliError::other("invalid query response: " + events.error().message()));
  if (!events->is_array())
    co_return std::unexpected(CliError::other("invalid query response: expected an array of events"));
  if (events->empty()) co_return std::vector<std::string>{};
  auto event = platform::nostr::event_from_json(events->front());
  if (!event) co_return std::unexpected(malformed(event.error().message()));
  co_return verify_archived_event(*event, *relay_key);
}

}  // namespace vorn::cli::commands
