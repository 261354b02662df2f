#pragma once
// Relay URLs as Nostr names them (NIP-01 "relay" tags, NIP-42 answers), and
// the relay's HTTP base URL beside its WebSocket one.

#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

struct RelayUrlError {
  std::string text;
  const std::string& message() const { return text; }
};

// Checks a relay URL (one "://", ws or wss, a host) and writes it in its
// normal form: scheme and host in lower case, the default port dropped,
// trailing "/" removed unless the text had one.
[[nodiscard]] vorn::Result<std::string, RelayUrlError> normalize_relay_url(std::string_view relay_url);

// The relay's HTTP base URL, where its REST interface is served, from the
// URL it is configured by: "wss://" reads as "https://" and "ws://" as
// "http://" (every occurrence, as the text is not parsed), and trailing "/"
// are dropped, so paths are appended as "/query". An http(s) URL keeps its
// scheme; the result read again is the same.
std::string http_base_url(std::string_view relay_url);

// The URL of `path` ("/query") under a relay's HTTP base URL: the path goes
// after the base's own path, before its query ("http://h/r?t=x" gives
// "http://h/r/query?t=x"); a fragment is never part of a request.
std::string relay_endpoint(std::string_view base_url, std::string_view path);

}  // namespace vorn::platform::nostr
