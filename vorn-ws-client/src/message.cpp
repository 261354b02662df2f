/*
 * Translates between the platform's Nostr functions and this client's types: relay text becomes a
 * message, and a challenge becomes the signed event that answers it. Failures from the platform
 * are mapped to WsClientError on the way, so callers handle a single error type.
 */
#include "vorn-ws-client/src/message.hpp"

#include <utility>

#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "vorn-ws-client/src/client_tag.hpp"

namespace vorn::ws_client {

namespace nostr = platform::nostr;

namespace {

// Only the Json kind stays a JSON error; the remaining kinds are reported as an unexpected
// message.
WsClientError from_reader(nostr::RelayMessageError e) {
  if (e.kind == nostr::RelayMessageError::Kind::Json) return WsClientError::json(std::move(e.text));
  return WsClientError::unexpected_message(std::move(e.text));
}

}  // namespace

vorn::Result<RelayMessage, WsClientError> parse_relay_message(std::string_view text) {
  auto parsed = nostr::parse_relay_message(text);
  if (!parsed) return std::unexpected(from_reader(std::move(parsed.error())));
  return std::move(*parsed);
}

vorn::Result<std::string, WsClientError> relay_tag_url(std::string_view relay_url) {
  auto normal = nostr::normalize_relay_url(relay_url);
  if (!normal) return std::unexpected(WsClientError::url(normal.error().message()));
  return std::move(*normal);
}

vorn::Result<nostr::Event, WsClientError> build_auth_event(std::string_view challenge, std::string_view relay_url,
                                                           const nostr::SecretKey& keys,
                                                           const std::optional<nostr::Tag>& auth_tag,
                                                           std::optional<bool> is_agent) {
  auto relay = relay_tag_url(relay_url);
  // A relay address that cannot be normalized stops the answer before anything is signed.
  if (!relay) return std::unexpected(std::move(relay.error()));
  nostr::UnsignedEvent event;
  event.kind = kAuthEventKind;
  event.tags.push_back({"challenge", std::string(challenge)});
  event.tags.push_back({"relay", std::move(*relay)});
  if (auth_tag) event.tags.push_back(*auth_tag);
  // Three cases: unset adds no client tag, true marks it "agent" and false marks it "cli".
  if (is_agent) {
    auto client = build_relay_client_tag(kClientVersion, *is_agent);
    if (!client) return std::unexpected(WsClientError::event_builder("the client tag needs a version"));
    event.tags.push_back(std::move(*client));
  }
  // Signing comes last because a Nostr event's id and signature cover its tags and creation time;
  // a tag added later would invalidate both.
  auto signed_event = nostr::sign(event, keys, platform::time::now_unix());
  if (!signed_event) return std::unexpected(WsClientError::event_builder(signed_event.error().message()));
  return std::move(*signed_event);
}

}  // namespace vorn::ws_client
