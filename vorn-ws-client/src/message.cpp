#include "vorn-ws-client/src/message.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/time/time.hpp"
#include "vorn-ws-client/src/client_tag.hpp"

namespace vorn::ws_client {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

std::expected<RelayMessage, WsClientError> unexpected_whole(std::string_view text) {
  return std::unexpected(WsClientError::unexpected_message(std::string(text)));
}

RelayMessage message(auto value) { return RelayMessage{std::move(value)}; }

}  // namespace

std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message()));
  const json::Json& array = *parsed;
  if (!array.is_array()) return std::unexpected(WsClientError::json("expected a JSON array, got " + std::string(array.type_name())));
  if (array.empty() || !array[0].is_string()) return unexpected_whole(text);
  const std::string type = array[0].get<std::string>();
  const auto string_at = [&](std::size_t i) -> const json::Json* {
    return i < array.size() && array[i].is_string() ? &array[i] : nullptr;
  };

  if (type == "EVENT") {
    const auto* sub = string_at(1);
    if (sub == nullptr || array.size() < 3) return unexpected_whole(text);
    auto event = nostr::event_from_json(array[2]);
    if (!event) return std::unexpected(WsClientError::json(event.error().message()));
    return message(RelayMessage::Event{sub->get<std::string>(),
                                       std::make_shared<const nostr::Event>(std::move(*event))});
  }
  if (type == "OK") {
    const auto* id = string_at(1);
    if (id == nullptr) return unexpected_whole(text);
    RelayMessage::Ok ok{id->get<std::string>()};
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
    RelayMessage::Notice notice;
    if (const auto* m = string_at(1)) notice.message = m->get<std::string>();
    return message(std::move(notice));
  }
  if (type == "COUNT") {
    const auto* sub = string_at(1);
    if (sub == nullptr || array.size() < 3 || !array[2].is_object()) return unexpected_whole(text);
    const auto it = array[2].find("count");
    if (it == array[2].end() || !it->is_number_unsigned()) {
      return unexpected_whole(text);
    }
    return message(RelayMessage::Count{sub->get<std::string>(), it->get<std::uint64_t>()});
  }
  return std::unexpected(WsClientError::unexpected_message("unknown message type: " + type));
}

std::expected<std::string, WsClientError> relay_tag_url(std::string_view relay_url) {
  const auto first = relay_url.find("://");
  if (first != std::string_view::npos && relay_url.find("://", first + 3) != std::string_view::npos) {
    return std::unexpected(WsClientError::url("relay URL contains \"://\" more than once"));
  }
  auto parsed = boost::urls::parse_absolute_uri(relay_url);
  if (!parsed) return std::unexpected(WsClientError::url(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = platform::text::ascii::to_lower(u.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(WsClientError::url("relay URL must use ws:// or wss://, not " + scheme + "://"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(WsClientError::url("relay URL has no host"));
  }
  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  out += platform::text::ascii::to_lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port_number();
    const bool is_default = (scheme == "ws" && port == 80) || (scheme == "wss" && port == 443);
    if (!is_default) out += ":" + std::to_string(port);
  }
  out += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  if (!relay_url.ends_with('/')) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  return out;
}

std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge, std::string_view relay_url,
                                                            const nostr::SecretKey& keys,
                                                            const std::optional<nostr::Tag>& auth_tag,
                                                            std::optional<bool> is_agent) {
  auto relay = relay_tag_url(relay_url);
  if (!relay) return std::unexpected(std::move(relay.error()));
  nostr::UnsignedEvent event;
  event.kind = kAuthEventKind;
  event.tags.push_back({"challenge", std::string(challenge)});
  event.tags.push_back({"relay", std::move(*relay)});
  if (auth_tag) event.tags.push_back(*auth_tag);
  if (is_agent) {
    auto client = build_relay_client_tag(kClientVersion, *is_agent);
    if (!client) return std::unexpected(WsClientError::event_builder("the client tag needs a version"));
    event.tags.push_back(std::move(*client));
  }
  auto signed_event = nostr::sign(event, keys, platform::time::now_unix());
  if (!signed_event) return std::unexpected(WsClientError::event_builder(signed_event.error().message()));
  return std::move(*signed_event);
}

}  // namespace vorn::ws_client
