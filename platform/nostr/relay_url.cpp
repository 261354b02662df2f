#include "platform/nostr/relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr {

namespace text = platform::text;

namespace {

std::unexpected<RelayUrlError> fail(std::string text) { return std::unexpected(RelayUrlError{std::move(text)}); }

}  // namespace

std::expected<std::string, RelayUrlError> normalize_relay_url(std::string_view relay_url) {
  const auto first = relay_url.find("://");
  if (first != std::string_view::npos && relay_url.find("://", first + 3) != std::string_view::npos) {
    return fail("relay URL contains \"://\" more than once");
  }
  auto parsed = boost::urls::parse_absolute_uri(relay_url);
  if (!parsed) return fail(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = text::ascii::to_lower(u.scheme());
  if (scheme != "ws" && scheme != "wss") return fail("relay URL must use ws:// or wss://, not " + scheme + "://");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("relay URL has no host");
  // After an authority the path is empty or starts with "/". Boost.URL reads
  // "ws://host:12x/p" as port 12 and path "x/p" (and "ws://host:x" as an
  // empty port and path "x"); written back, that text would name another
  // host or port than the one given.
  if (const auto path = u.encoded_path(); !path.empty() && !path.starts_with('/')) {
    return fail(u.has_port() ? "relay URL has an invalid port" : "relay URL has an invalid host");
  }
  std::string out = scheme + "://";
  if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
  out += text::ascii::to_lower(u.encoded_host());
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

}  // namespace vorn::platform::nostr
