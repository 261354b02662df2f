/*
 * Turns failures into one value that yields a code word, an exit status, a retry hint and a
 * message. Transport failures are first shaped into a NetworkError, whose predicates sort them by
 * the stage at which they happened; CliError then wraps that or a plain text under a category. The
 * answers are computed from the category on demand, with the HTTP status refining relay errors,
 * and error_line gathers them for stderr.
 */
#include "vorn-cli/src/error.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli {

namespace http = platform::http;

// The message and detail are read before `error` is moved from; keep that order.
NetworkError NetworkError::from_http(http::HttpError error) {
  NetworkError out;
  out.text = error.message();
  if (!error.detail.empty()) out.causes.push_back(error.detail);
  out.error = std::move(error);
  return out;
}

// `reason` serves as both detail and text and no cause is added, so display() shows it once.
NetworkError NetworkError::decode_failure(std::string url, std::string reason) {
  NetworkError out;
  out.error.kind = http::ErrorKind::Receive;
  out.error.url = std::move(url);
  out.error.detail = reason;
  out.text = std::move(reason);
  return out;
}

// A time-out belongs to exactly one of is_connect and is_timeout, decided by `while_connecting`.
bool NetworkError::is_connect() const {
  return error.kind == http::ErrorKind::Connect || (error.kind == http::ErrorKind::Timeout && error.while_connecting);
}

bool NetworkError::is_timeout() const { return error.kind == http::ErrorKind::Timeout && !error.while_connecting; }

bool NetworkError::is_send() const { return error.kind == http::ErrorKind::Send; }

bool NetworkError::is_receive() const { return error.kind == http::ErrorKind::Receive; }

// Status 0 means no head was parsed; with a status set, the failure came later, in the body, and
// may be retried.
bool NetworkError::is_malformed_answer() const {
  return error.kind == http::ErrorKind::Receive && error.status == 0 &&
         error.detail.starts_with(http::kMalformedAnswer);
}

// A TooLarge answer matches none of these tests, so it is not retried.
bool NetworkError::is_retryable() const {
  return is_connect() || is_timeout() || is_send() || (is_receive() && !is_malformed_answer());
}

int NetworkError::lost_body_status() const {
  const bool in_body = error.kind == http::ErrorKind::Receive || error.kind == http::ErrorKind::Timeout ||
                       error.kind == http::ErrorKind::TooLarge;
  return in_body ? error.status : 0;
}

// Each cause is looked up in the text built so far, not just the original one, so repeats among
// the causes vanish too: "send failed" with causes "reset", "reset" gives "send failed: reset".
std::string NetworkError::display() const {
  std::string out = text;
  for (const auto& cause : causes) {
    if (cause.empty() || out.find(cause) != std::string::npos) continue;
    out += ": ";
    out += cause;
  }
  return out;
}

CliError CliError::user(std::string text) { return {Category::User, std::move(text)}; }

// The limit covers the kept bytes only; the suffix comes on top, so a cut text can exceed it and
// would be cut again by a second call. For 5000 ASCII bytes, 4096 stay and the suffix reports 904.
std::string cut_relay_error_text(std::string text) {
  if (text.size() <= kRelayErrorTextMaxBytes) return text;
  // `text[keep]` is the first byte to be dropped. If it is a continuation byte, its character
  // began earlier and must go whole: a three-byte character starting at index 4095 moves `keep`
  // from 4096 to 4095.
  std::size_t keep = kRelayErrorTextMaxBytes;
  // Back off over continuation bytes so no character is split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  // Counted before the resize, while the full size is still known.
  const std::size_t rest = text.size() - keep;
  text.resize(keep);
  text += " \xE2\x80\xA6 [" + std::to_string(rest) + " more bytes]";
  return text;
}

// Stores the body as given, so shortening it with cut_relay_error_text is up to the caller.
CliError CliError::relay(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after) {
  CliError e{Category::Relay, std::move(body)};
  e.status_ = status;
  e.retry_after_ = retry_after;
  return e;
}

// The only place that sets the Network category, and it always fills `network_`; text(),
// retryable() and message() dereference it unchecked on that ground.
CliError CliError::network(NetworkError error) {
  CliError e{Category::Network, {}};
  e.network_ = std::move(error);
  return e;
}

CliError CliError::network(http::HttpError error) { return network(NetworkError::from_http(std::move(error))); }

CliError CliError::auth(std::string text) { return {Category::Auth, std::move(text)}; }
CliError CliError::key(std::string text) { return {Category::Key, std::move(text)}; }
CliError CliError::conflict(std::string text) { return {Category::Conflict, std::move(text)}; }
CliError CliError::not_found(std::string text) { return {Category::NotFound, std::move(text)}; }
CliError CliError::delivery_unknown(std::string text) { return {Category::DeliveryUnknown, std::move(text)}; }
CliError CliError::other(std::string text) { return {Category::Other, std::move(text)}; }

std::string CliError::text() const {
  if (category_ == Category::Network) return network_->display();
  return text_;
}

namespace {

// These statuses change the code word and exit status of a relay error, but its category stays
// Relay and its message still starts with "relay error".
bool is_auth_status(std::uint16_t status) { return status == 401 || status == 403; }

}  // namespace

std::string_view CliError::code() const {
  switch (category_) {
    case Category::User:
      return "user_error";
    case Category::Relay:
      return is_auth_status(status_) ? "auth_error" : "relay_error";
    case Category::Network:
      return "network_error";
    case Category::Auth:
      return "auth_error";
    case Category::Key:
      return "key_error";
    case Category::Conflict:
      return "conflict";
    case Category::NotFound:
      return "not_found";
    case Category::DeliveryUnknown:
      return "delivery_unknown";
    case Category::Other:
      return "error";
  }
  return "error";
}

// Coarser than code(): Network and DeliveryUnknown share 2, so a script must read the code word to
// tell them apart. A relay 403 gives 3, a 503 gives 2.
int CliError::exit_status() const {
  switch (category_) {
    case Category::User:
    case Category::NotFound:
      return 1;
    case Category::Relay:
      return is_auth_status(status_) ? 3 : 2;
    case Category::Network:
    case Category::DeliveryUnknown:
      return 2;
    case Category::Auth:
    case Category::Key:
      return 3;
    case Category::Conflict:
      return 5;
    case Category::Other:
      return 4;
  }
  return 4;
}

// Among relay statuses only 429 and 502 to 504 qualify, so a 500 is final. DeliveryUnknown falls
// to the default and reports false, unlike Network.
bool CliError::retryable() const {
  switch (category_) {
    case Category::Relay:
      return status_ == 429 || (status_ >= 502 && status_ <= 504);
    case Category::Network:
      return network_->is_retryable();
    default:
      return false;
  }
}

std::string CliError::message() const {
  switch (category_) {
    case Category::User:
    case Category::NotFound:
    case Category::Other:
      return text_;
    case Category::Relay:
      return "relay error " + std::to_string(status_) + ": " + text_;
    case Category::Network:
      return "network error: " + network_->display();
    case Category::Auth:
      return "auth error: " + text_;
    case Category::Key:
      return "key error: " + text_;
    case Category::Conflict:
      return "conflict: " + text_;
    case Category::DeliveryUnknown:
      return "delivery unknown: " + text_;
  }
  return text_;
}

// The ordered object keeps insertion order, so these assignments fix the key order of the line.
std::string error_line(const CliError& error) {
  platform::json::OrderedJson line = platform::json::OrderedJson::object();
  line["error"] = std::string(error.code());
  line["message"] = error.message();
  line["retryable"] = error.retryable();
  return platform::json::dump(line);
}

void print_error(const CliError& error) { write_stderr(error_line(error) + "\n"); }

}  // namespace vorn::cli
