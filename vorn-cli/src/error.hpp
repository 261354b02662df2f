#pragma once
// The one error type of the command-line client. Its category fixes the
// code scripts read, the exit status and whether running the same command
// again can help; `print_error` writes it as one JSON line on stderr.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/result/result.hpp"

namespace vorn::cli {

// A transport failure of a relay request: the HTTP client's error (its kind
// says where the request failed) with its chain of underlying causes.
struct NetworkError {
  platform::http::HttpError error;
  // The failure's own text; error.message() unless the answer arrived but
  // could not be decoded, when it is the reader's text.
  std::string text;
  // Nearest first.
  std::vector<std::string> causes;

  static NetworkError from_http(platform::http::HttpError error);
  // An answer whose body could not be decoded (counts as a read failure).
  static NetworkError decode_failure(std::string url, std::string reason);

  // A connection that was never made: refused, unresolved, TLS failed, or
  // the connect time limit passed. The request cannot have reached the relay.
  bool is_connect() const;
  // A time limit passed after the connection was up.
  bool is_timeout() const;
  bool is_send() const;
  // The answer could not be read or decoded.
  bool is_receive() const;
  // An answer whose head arrived but could not be parsed: the relay's own,
  // which another attempt would get again.
  bool is_malformed_answer() const;
  // Connecting, time-outs, sending, reading (an answer malformed aside) or
  // decoding: a new attempt can help.
  bool is_retryable() const;
  // The status of an answer whose head arrived whole before its body was
  // lost (cut off, timed out or too large); 0 when the failure came before.
  int lost_body_status() const;
  // "the text: cause: cause", leaving out empty causes and causes already
  // contained in the text.
  std::string display() const;
};

// The most bytes of a relay's own text that an error shows: an error body
// can be any size, and an error is one line on stderr.
inline constexpr std::size_t kRelayErrorTextMaxBytes = 4096;

// The text itself when it fits kRelayErrorTextMaxBytes; else its first bytes
// up to that (ending on a whole UTF-8 character) and " … [N more bytes]".
// Applied wherever a relay's text becomes an error's text.
std::string cut_relay_error_text(std::string text);

class CliError {
 public:
  enum class Category { User, Relay, Network, Auth, Key, Conflict, NotFound, DeliveryUnknown, Other };

  static CliError user(std::string text);
  // `retry_after`: the seconds the answer's Retry-After header named.
  static CliError relay(std::uint16_t status, std::string body,
                        std::optional<std::uint64_t> retry_after = std::nullopt);
  static CliError network(NetworkError error);
  static CliError network(platform::http::HttpError error);
  static CliError auth(std::string text);
  static CliError key(std::string text);
  static CliError conflict(std::string text);
  static CliError not_found(std::string text);
  static CliError delivery_unknown(std::string text);
  static CliError other(std::string text);

  Category category() const { return category_; }
  // The payload text; for Relay the body text, for Network the display of
  // the transport error without the "network error: " prefix.
  std::string text() const;
  // Relay only (0 otherwise).
  std::uint16_t status() const { return status_; }
  // Relay only: the answer's Retry-After seconds, when it gave a number.
  std::optional<std::uint64_t> retry_after() const { return retry_after_; }
  // Network only.
  const NetworkError* network_error() const { return network_ ? &*network_ : nullptr; }

  // "user_error", "relay_error", "auth_error", ...
  std::string_view code() const;
  int exit_status() const;
  bool retryable() const;
  // The display text, e.g. "relay error 503: busy".
  std::string message() const;

 private:
  CliError(Category category, std::string text) : category_(category), text_(std::move(text)) {}

  Category category_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> retry_after_;
  std::optional<NetworkError> network_;
};

// The result of everything in the client that can fail.
template <class T>
using Result = vorn::Result<T, CliError>;

// {"error":code,"message":display,"retryable":bool}, compact, no line feed.
std::string error_line(const CliError& error);
// The error line and a line feed on stderr. Does not exit.
void print_error(const CliError& error);

}  // namespace vorn::cli
