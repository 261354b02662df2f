/*
 * Makes and checks the value of an HTTP Authorization header that carries a signed event. For
 * sending, authorization_header builds the event from the request, signs it and encodes its JSON
 * in Base64. For receiving, validate_header parses the header, verifies the event and then
 * compares its kind, time, URL, method and body hash with what the service expects. User
 * information is cut from the URL before signing, so the expected URL has to be given without it.
 */
#include "platform/nostr/nip98.hpp"

#include <algorithm>

#include "platform/encoding/base64.hpp"
#include "platform/held/registry.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr::nip98 {
namespace ascii = vorn::platform::text::ascii;
namespace enc = vorn::platform::encoding;

namespace {

constexpr std::string_view kScheme = "Nostr ";

std::unexpected<EventError> fail(std::string text, EventErrorKind kind = EventErrorKind::other) {
  return std::unexpected(EventError{"NIP-98: " + std::move(text), kind});
}

// Returns the first tag of that name that has a value, or null. The pointer leads into event, so
// it is good only while the event lives and its tags stay unchanged.
const std::string* tag_value(const Event& event, std::string_view name) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == name) return &tag[1];
  return nullptr;
}

// |created_at - now| <= window, for any two times: the distance between two
// 64-bit signed values always fits an unsigned 64-bit one, while their
// signed difference may overflow.
bool within_window(std::int64_t created_at, std::int64_t now, std::int64_t window) {
  if (window < 0) return false;
  const auto a = static_cast<std::uint64_t>(created_at);
  const auto b = static_cast<std::uint64_t>(now);
  // Unsigned subtraction wraps modulo 2^64, which gives the true distance across zero: for
  // created_at 5 and now -3, b is 2^64 - 3 and a - b comes out as 8.
  const std::uint64_t distance = created_at >= now ? a - b : b - a;
  return distance <= static_cast<std::uint64_t>(window);
}

// The URL as the service sees it: user information travels in its own
// header, never in the request line.
std::string request_line_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_at = scheme_end + 3;
  // find_first_of gives npos when nothing follows the host, and min turns that into the end of the
  // URL. Only an @ before this point separates user information: after the scheme,
  // user:pw@host/a@b becomes host/a@b.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_at), url.size());
  const std::size_t at_sign = url.substr(host_at, authority_end - host_at).rfind('@');
  if (at_sign == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_at)) + std::string(url.substr(host_at + at_sign + 1));
}

}  // namespace

UnsignedEvent http_auth_event(const HttpAuthRequest& request) {
  UnsignedEvent event;
  event.kind = kHttpAuthKind;
  event.tags.push_back({"u", request_line_url(request.url)});
  event.tags.push_back({"method", request.method});
  for (const auto& tag : request.extra_tags) event.tags.push_back(tag);
  if (request.body) event.tags.push_back({"payload", sha256_hex(*request.body)});
  // The URL goes to its own service, tokens and all.
  event.allowed_secrets = held::url_allowance(request.url);
  return event;
}

std::string header_value(const Event& event) { return std::string(kScheme) + enc::base64_encode(to_json(event)); }

vorn::Result<std::string, EventError> authorization_header(const SecretKey& key, const HttpAuthRequest& request,
                                                           std::int64_t created_at) {
  // The body travels beside the header in the clear, as the URL does in it.
  if (request.body) {
    // The event holds only a hash of the body, so sign cannot notice a key inside it; the body has
    // to be checked here, before it is hashed.
    if (auto refusal = secret_refusal(*request.body, "the request's body", key))
      return std::unexpected(EventError{std::move(*refusal), EventErrorKind::holds_signing_key});
  }
  auto event = sign(http_auth_event(request), key, created_at);
  if (!event) return std::unexpected(std::move(event.error()));
  return header_value(*event);
}

vorn::Result<Event, EventError> parse_header(std::string_view header) {
  // The scheme name is case-insensitive in HTTP.
  if (header.size() < kScheme.size() || !ascii::iequals(header.substr(0, 5), "nostr") || header[5] != ' ')
    return fail("authorization header must start with \"Nostr \"", EventErrorKind::invalid_json);
  // The scheme takes six characters, five letters and one space; further spaces before the token
  // and those after it are dropped, since the decoder gets only the token.
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  auto json = enc::base64_decode_to_string(token);
  if (!json) return fail("authorization header: " + json.error().message(), EventErrorKind::invalid_json);
  auto event = event_from_json(*json);
  if (!event) return fail(event.error().text, event.error().kind);
  return event;
}

vorn::Result<Event, EventError> validate_header(std::string_view header, const Expectation& expected) {
  auto event = parse_header(header);
  if (!event) return event;
  // verify runs before the comparisons below, so they work on an event that has already passed it.
  if (auto ok = verify(*event); !ok) return fail(ok.error().text, ok.error().kind);
  if (event->kind != kHttpAuthKind) return fail("wrong event kind " + std::to_string(event->kind) + ", expected 27235");
  // The window counts in both directions and includes its ends: with a time_window of 60, an event
  // 60 seconds before or after now passes and one 61 seconds away does not.
  if (!within_window(event->created_at, expected.now, expected.time_window))
    return fail("created_at is outside the allowed time window");
  const std::string* url = tag_value(*event, "u");
  if (url == nullptr) return fail("missing \"u\" tag");
  // The URL must match byte for byte, while the method and the hex digest below may differ in
  // letter case.
  if (*url != expected.url) return fail("\"u\" tag does not match the request URL");
  const std::string* method = tag_value(*event, "method");
  if (method == nullptr) return fail("missing \"method\" tag");
  if (!ascii::iequals(*method, expected.method)) return fail("\"method\" tag does not match the request method");
  if (expected.body) {
    const std::string* payload = tag_value(*event, "payload");
    if (payload == nullptr) return fail("missing \"payload\" tag for a request with a body");
    if (!ascii::iequals(*payload, sha256_hex(*expected.body)))
      return fail("\"payload\" tag does not match the SHA-256 of the body");
  }
  return event;
}

}  // namespace vorn::platform::nostr::nip98
