/*
 * Holds a request back when its headers are malformed or it carries a held secret, decides which
 * body goes out and how large an answer may grow, and words the errors. The checks return the
 * reason as text, with nullopt meaning nothing was found. Whatever needs the outgoing body asks
 * request_body, so the secret scan and the decision to send a body look at the same bytes. Apart
 * from the registry of held secrets, the functions work only on their arguments.
 */
#include "platform/http/common.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "platform/held/registry.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::http {
namespace {

namespace ascii = vorn::platform::text::ascii;

// The empty name is refused separately because all_of is true for an empty range.
bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), ascii::is_token_char);
}

// A CR or LF would end the header line early and turn the rest of the value into a header of its
// own. An empty value passes, and so do tabs and bytes from 0x80 up.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

namespace detail {

// Reports the first header at fault. The name is checked before the value, so a name quoted in the
// second message consists of token characters only.
std::optional<std::string> invalid_request_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (!valid_header_name(h.name)) return "invalid request header name";
    // The value may be a credential: name the header, never show the value.
    if (!valid_header_value(h.value)) return "request header " + h.name + " contains a line break or NUL";
  }
  return std::nullopt;
}

std::string describe_unparsed_url(std::string_view raw) {
  raw = raw.substr(0, raw.find_first_of("?#"));
  // An @ in the path also hides the URL, since the text did not parse and its parts cannot be told
  // apart.
  if (raw.find('@') != std::string_view::npos) return "(URL with user information)";
  std::string out = "\"";
  for (char c : raw.substr(0, 200)) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20 and be escaped; as
    // unsigned they are copied unchanged. A newline, 0x0a, gives the digits 0 and a, so it shows
    // as \x0a.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  // The 200 counts bytes of the raw text, so escapes can make the result longer than that.
  if (raw.size() > 200) out += "...";
  out += '"';
  return out;
}

HttpError make_error(ErrorKind kind, std::string detail, std::string url) {
  HttpError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.url = std::move(url);
  return e;
}

// The reference points into the request or its shared body and is valid only as long as they are.
// A shared body that is set wins even when it is empty.
const std::string& request_body(const Request& request) {
  return request.shared_body ? *request.shared_body : request.body;
}

bool sends_body(const Request& request) {
  const Method m = request.method;
  return m == Method::Post || m == Method::Put || m == Method::Patch ||
         (m != Method::Head && !request_body(request).empty());
}

// Any status outside 200 to 299 takes the error limit if one is set, redirects included. With an
// error limit of 1000 and a general one of 5000, a 404 gets 1000 and a 200 gets 5000.
std::optional<std::uint64_t> body_limit(const Request& request, int status) {
  const bool success = status >= 200 && status <= 299;
  return !success && request.max_error_body_bytes ? request.max_error_body_bytes : request.max_body_bytes;
}

bool body_follows(const Request& request, int status) {
  if (request.method == Method::Head || status == 204 || status == 304) return false;
  // With follow_redirects off, a 3xx other than 304 is the final answer, so its declared length
  // counts.
  return !(request.follow_redirects && status >= 300 && status < 400);
}

std::optional<std::uint64_t> declared_over_limit(std::string_view content_length, std::uint64_t limit) {
  std::uint64_t declared = 0;
  const char* end = content_length.data() + content_length.size();
  const auto [stop, ec] = std::from_chars(content_length.data(), end, declared);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  // The whole text must be digits: "12, 12" stops at the comma and gives nullopt, as does an empty
  // value. A length equal to the limit is still allowed.
  if (ec != std::errc() || stop != end || declared <= limit) return std::nullopt;
  return declared;
}

void append_body(std::string& body, std::string_view piece, std::optional<std::uint64_t> limit) {
  // Small answers, most of them, grow as strings do; a limit past this is
  // not reserved at once, lest a large one be refused by the system.
  constexpr std::size_t kGrowToLimitFrom = std::size_t{1} << 20;
  constexpr std::uint64_t kLargestRoomAtOnce = std::uint64_t{256} << 20;
  const std::size_t needed = body.size() + piece.size();
  if (needed > body.capacity()) {
    // Room is reserved before the append so that the string's own growth never decides the size.
    // For a capacity of 64, 70 bytes needed and a limit of 100, doubling gives 128 and the limit
    // cuts it to 100.
    std::uint64_t room = std::max<std::uint64_t>(needed, std::uint64_t{body.capacity()} * 2);
    if (limit) {
      if (needed > kGrowToLimitFrom && *limit <= kLargestRoomAtOnce) room = *limit;
      // The outer max keeps the room from falling below what this append needs.
      room = std::max<std::uint64_t>(std::min(room, *limit), needed);
    }
    body.reserve(static_cast<std::size_t>(room));
  }
  body.append(piece);
}

void keep_status_of_lost_body(HttpError& error, bool head_complete, int status) {
  const ErrorKind k = error.kind;
  const bool lost_in_body =
      k == ErrorKind::Receive || k == ErrorKind::Timeout || k == ErrorKind::TooLarge || k == ErrorKind::Aborted;
  // A timeout before the head is complete leaves the status untouched, while one in the middle of
  // a 200's body records 200.
  if (head_complete && lost_in_body) error.status = status;
}

}  // namespace detail

// The first match wins, ignoring ASCII case. The view points into headers, so it must not outlive
// them or a change to them. A header with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Keeps the order of the headers and repeated values; the views borrow from headers as in
// find_header.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

std::string_view method_name(Method m) {
  // There is no default label, so a compiler can warn when a new enumerator lacks a case; the
  // return after the switch serves values outside the enum.
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
    case Method::Options:
      return "OPTIONS";
  }
  return "GET";
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Send:
      return "send";
    case ErrorKind::Receive:
      return "receive";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::InvalidUrl:
      return "invalid_url";
    case ErrorKind::Aborted:
      return "aborted";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

// The proxy is named only for failures while connecting, and TooLarge and Aborted leave out the
// detail. A Timeout with while_connecting set reads "timed out connecting to", then the URL, the
// proxy and the detail.
std::string HttpError::message() const {
  const std::string suffix = detail.empty() ? std::string() : ": " + detail;
  const std::string via = proxy.empty() ? std::string() : " through the proxy " + proxy;
  switch (kind) {
    case ErrorKind::Connect:
      return "could not connect to " + url + via + suffix;
    case ErrorKind::Timeout:
      return (while_connecting ? "timed out connecting to " + url + via : "request to " + url + " timed out") + suffix;
    case ErrorKind::Send:
      return "error sending request to " + url + suffix;
    case ErrorKind::Receive:
      return "error reading response from " + url + suffix;
    case ErrorKind::TooLarge:
      return "response body from " + url + " exceeds the limit of " + std::to_string(limit) + " bytes";
    case ErrorKind::InvalidUrl:
      return "invalid URL " + url + suffix;
    case ErrorKind::Aborted:
      return "transfer from " + url + " stopped by its receiver";
    case ErrorKind::Other:
      return "request to " + url + " failed" + suffix;
  }
  return "request failed" + suffix;
}

Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::optional<std::string> detail::carries_held_secret(const Request& request) {
  const auto finder = held::held_finder();
  if (finder->empty()) return std::nullopt;
  // Its own service's URL credentials (a relay's path token) may go to it.
  std::vector<held::SecretId> allowed = held::url_allowance(request.url);
  // One list serves the URL, headers and body alike, so a secret allowed for the URL may also
  // stand in a header.
  allowed.insert(allowed.end(), request.allowed_secrets.begin(), request.allowed_secrets.end());
  const auto refusal = [](std::string_view where) {
    return "the request's " + std::string(where) + " holds one of this run's secrets; nothing was sent";
  };
  if (finder->found_in(request.url, allowed)) return refusal("URL");
  for (const Header& h : request.headers) {
    if (finder->found_in(h.name, allowed) || finder->found_in(h.value, allowed))
      return refusal("\"" + h.name + "\" header");
  }
  if (finder->found_in(request_body(request), allowed)) return refusal("body");
  return std::nullopt;
}

vorn::Result<Response, HttpError> request(const Request& request) {
  ClientOptions options;
  // The client is gone when this call returns, so an idle handle kept for reuse would serve
  // nothing.
  options.max_idle_handles = 0;
  return Client(std::move(options)).send(request);
}

}  // namespace vorn::platform::http
