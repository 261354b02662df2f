// The proxy of the environment, read as kubectl reads it (Go's
// ProxyFromEnvironment), which is not how curl reads it: no all_proxy,
// the upper-case names first, loopback never proxied, NO_PROXY's own rules.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "platform/kube/client.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::kube {
namespace {

namespace ascii = vorn::platform::text::ascii;

std::string env_any(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// An address in its 16-byte form: IPv4 as ::ffff:a.b.c.d, so that the two
// forms of one IPv4 address are equal.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> address_of(std::string_view text) {
  const std::string s(text);
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  a.v4 = IN6_IS_ADDR_V4MAPPED(&v6);
  return a;
}

bool same_prefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Go's net.SplitHostPort: "host:port" or "[host]:port" (the brackets
// dropped); nothing for a text without a port or with a colon too many.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view s) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

// One NO_PROXY entry: whether it sends the host (lower case, without
// brackets; its address when it is one) and port straight to the server.
bool excludes(std::string_view entry, std::string_view host, std::string_view port,
              const std::optional<Address>& address) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = address_of(entry.substr(0, slash));
    const std::string bits_text(entry.substr(slash + 1));
    if (net && !bits_text.empty() && bits_text.size() <= 3 &&
        std::all_of(bits_text.begin(), bits_text.end(), ascii::is_digit)) {
      const int written = std::stoi(bits_text);
      const bool v4_written = entry.substr(0, slash).find(':') == std::string_view::npos;
      if (written > (v4_written ? 32 : 128)) return false;
      if (!address || address->v4 != net->v4) return false;
      return same_prefix(*address, *net, v4_written ? 96 + written : written);
    }
  }
  std::string_view entry_host = entry;
  std::string_view entry_port;
  if (const auto split = split_host_port(entry)) {
    if (split->first.empty()) return false;
    entry_host = split->first;
    entry_port = split->second;
  }
  const bool port_matches = entry_port.empty() || entry_port == port;
  if (const auto entry_address = address_of(entry_host)) {
    return address && entry_address->bytes == address->bytes && port_matches;
  }
  if (entry_host.empty()) return false;
  // A domain: itself and its subdomains, or with "." or "*." first its
  // subdomains only.
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  const bool itself = !entry_host.starts_with('.');
  const std::string suffix = itself ? "." + std::string(entry_host) : std::string(entry_host);
  const bool matches =
      (host.size() >= suffix.size() && ascii::iequals(host.substr(host.size() - suffix.size()), suffix)) ||
      (itself && host == entry_host);
  return matches && port_matches;
}

// Whether requests to the parsed server go to it straight, past the
// environment's proxy.
bool spared(const url::Url& u) {
  const std::string& host_as_parsed = *u.host;
  std::string_view host = host_as_parsed;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto address = address_of(host);
  // A loopback address in either of its IPv6 forms.
  if (url::is_loopback_host(host_as_parsed) || (address && address->v4 && address->bytes[12] == 127)) return true;
  const std::string port = std::to_string(u.port.value_or(*url::default_port(u.scheme)));
  const std::string no_proxy = env_any({"NO_PROXY", "no_proxy"});
  for (std::string_view rest = no_proxy; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string entry = ascii::to_lower(text::trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && excludes(entry, host, port, address)) return true;
  }
  return false;
}

}  // namespace

std::string environment_proxy(std::string_view server) {
  const auto u = url::parse(server);
  if (!u || !u->host || u->host->empty() || (u->scheme != "https" && u->scheme != "http")) return {};
  std::string setting =
      u->scheme == "https" ? env_any({"HTTPS_PROXY", "https_proxy"}) : env_any({"HTTP_PROXY", "http_proxy"});
  if (setting.empty()) return {};
  // With a "\" the URL Standard and curl read different hosts: the one
  // decided on might not be the one reached, so none is spared the proxy.
  if (server.find('\\') == std::string_view::npos && spared(*u)) return {};
  // A setting without a scheme of its own names an http proxy.
  if (setting.find("://") == std::string::npos) setting = "http://" + setting;
  return setting;
}

}  // namespace vorn::platform::kube
