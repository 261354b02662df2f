#pragma once
// URLs read and written the way the WHATWG URL Standard reads and writes them
// (as browsers and Node's URL do), not by RFC 3986: special schemes take "\"
// for "/", hosts are percent-decoded and mapped by UTS #46 (IDNA), numeric
// hosts in any IPv4 number form are addresses, dot segments are resolved and
// the parts are percent-encoded with the Standard's sets. Only absolute URLs
// are read (there is no base URL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::url {

struct UrlError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // The serialised host: a domain in its ASCII form, an IPv4 address in
  // dotted decimal, an IPv6 address compressed in brackets, an opaque host,
  // or "" (a file URL's empty host). nullopt: the URL has no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nullopt also when it is the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The whole URL, as URL.href gives it.
  std::string href() const;
  // The host and a port other than the default, as URL.host gives it.
  std::string host_port() const;
  // As URL.pathname gives it.
  std::string pathname() const;
};

// Parses an absolute URL. The error names why the text is not one.
[[nodiscard]] vorn::Result<Url, UrlError> parse(std::string_view input);

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21
// for ftp; nullopt for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether a parsed URL's host (Url::host as the parser writes it) is this
// machine for certain: an IPv4 address in 127.0.0.0/8, the IPv6 address
// "[::1]", or exactly the name "localhost". Any other name could resolve
// anywhere, so a secret may go over plain http only to these.
bool is_loopback_host(std::string_view host);

// Whether `url` is plain http to this machine: it parses, its scheme is
// http and its host is a loopback host (is_loopback_host). A URL holding a
// "\" never is: the URL Standard reads it as "/", curl as part of the
// authority, so the host decided on would not be the host curl connects to.
bool is_plain_http_to_loopback(std::string_view url);

// The URL to send a request to when `url` is plain http to this machine
// (is_plain_http_to_loopback): the parsed URL written out again, so that
// the client is given the host the rule judged, in its canonical form
// ("127.0.0.1" for "127.0.0.1.", "127.1" or "2130706433"), never a text
// that it would hand to the resolver or read another way. A URL written
// without a path gets none (a base that paths are appended to stays one).
// nullopt when `url` is not plain http to this machine.
std::optional<std::string> plain_http_loopback_url(std::string_view url);

}  // namespace vorn::platform::url
