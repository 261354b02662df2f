/*
 * Rewrites relay URLs in two different ways. normalize_relay_url parses the text fully and can
 * refuse it, while http_base_url and relay_endpoint edit plain text and always return a string.
 * The output of http_base_url is a fitting base for relay_endpoint.
 */
#include "platform/nostr/relay_url.hpp"

#include "platform/result/result.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::nostr {

namespace {

std::unexpected<RelayUrlError> fail(std::string text) { return std::unexpected(RelayUrlError{std::move(text)}); }

// The parser's reason is recognised by its message text, so the two strings must stay equal to
// those it produces. Anything else is reported as a host problem.
std::string reason_of(const url::UrlError& error) {
  if (error.message() == "invalid port") return "relay URL has an invalid port";
  if (error.message() == "relative URL without a base") return "relay URL is not an absolute URL";
  return "relay URL has an invalid host";
}

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool has_two_scheme_marks(std::string_view text) {
  const auto first = text.find("://");
  return first != std::string_view::npos && text.find("://", first + 3) != std::string_view::npos;
}

}  // namespace

vorn::Result<std::string, RelayUrlError> normalize_relay_url(std::string_view relay_url) {
  if (has_two_scheme_marks(relay_url)) return fail("relay URL contains \"://\" more than once");
  auto parsed = url::parse(relay_url);
  if (!parsed) return fail(reason_of(parsed.error()));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return fail("relay URL must use ws:// or wss://, not " + parsed->scheme + "://");
  }
  std::string out = parsed->href();
  // "ws:host//a://b" has one mark as written and two once serialised; the
  // normal form must pass its own check.
  if (has_two_scheme_marks(out)) return fail("relay URL contains \"://\" more than once");
  if (!relay_url.ends_with('/')) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  return out;
}

std::string http_base_url(std::string_view relay_url) {
  std::string out(relay_url);
  replace_all(out, "wss://", "https://");
  replace_all(out, "ws://", "http://");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string relay_endpoint(std::string_view base_url, std::string_view path) {
  // The fragment goes first, so a "?" inside it is not taken for the start of a query.
  const std::string_view without_fragment = base_url.substr(0, base_url.find('#'));
  const std::size_t query_at = without_fragment.find('?');
  std::string_view before = without_fragment.substr(0, query_at);
  const std::size_t scheme_mark = before.find("://");
  const std::size_t host_at = scheme_mark == std::string_view::npos ? 0 : scheme_mark + 3;
  while (before.size() > host_at && before.ends_with('/')) before.remove_suffix(1);
  std::string out(before);
  out += path;
  if (query_at != std::string_view::npos) out += without_fragment.substr(query_at);
  return out;
}

}  // namespace vorn::platform::nostr
