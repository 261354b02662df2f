#pragma once
// The host-and-port "authority" of a relay URL: the server scope that media
// authorisations name.

#include <string>
#include <string_view>

namespace vorn::core {

// Trims surrounding whitespace, lower-cases ASCII letters, removes a final
// ":443" or else a final ":80" (whatever the scheme), then one final ".".
// May return the empty text.
std::string normalize_host(std::string_view host);

// The URL's host as a WHATWG URL parser writes it (domains lower-cased and
// in their ASCII form, IPv4 in dotted decimal, IPv6 compressed in
// brackets), plus ":" and the port when one other than the scheme's default
// is named, passed through normalize_host. A text that is not a URL, or a
// URL without a host, gives the empty text.
std::string relay_url_authority(std::string_view url);

}  // namespace vorn::core
