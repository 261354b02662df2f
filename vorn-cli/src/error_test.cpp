/*
 * Pins down what a CliError shows to the outside: its code, exit status, retry flag and message,
 * plus the JSON line built from it and the shortening of long relay texts. Nothing here opens a
 * connection, since transport failures are put together by hand and handed to CliError::network.
 * The larger tests are tables run through one loop, where a trace names the row, so a new case is
 * normally one more row.
 */
#include "vorn-cli/src/error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

namespace http = platform::http;

// The fixed url and detail reappear word for word in the message expected by
// NetworkDisplayAppendsOnlyNewNonEmptyCauses, so the two must change together.
http::HttpError http_error(http::ErrorKind kind, bool while_connecting = false) {
  http::HttpError e;
  e.kind = kind;
  e.while_connecting = while_connecting;
  e.url = "http://relay.test/events";
  e.detail = "boom";
  return e;
}

// One error beside everything expected of it; `name` only labels a failing row in the test output.
struct Row {
  const char* name;
  CliError error;
  const char* code;
  int exit_status;
  bool retryable;
  const char* message;
};

TEST(CliErrorTest, EveryCategoryHasItsCodeExitStatusAndRetryFlag) {
  // Exit status alone does not identify a category: user and not_found share 1, relay, network and
  // delivery_unknown share 2, auth and key share 3. Relay statuses 401 and 403 move to auth_error
  // with status 3 yet keep the "relay error" wording. Retry is not a matter of 5xx either: 429,
  // 502, 503 and 504 allow it, while 500 and 505 do not.
  const std::vector<Row> rows = {
      {"user", CliError::user("bad input"), "user_error", 1, false, "bad input"},
      {"relay 400", CliError::relay(400, "nope"), "relay_error", 2, false, "relay error 400: nope"},
      {"relay 401", CliError::relay(401, "who"), "auth_error", 3, false, "relay error 401: who"},
      {"relay 403", CliError::relay(403, "no"), "auth_error", 3, false, "relay error 403: no"},
      {"relay 404", CliError::relay(404, "gone"), "relay_error", 2, false, "relay error 404: gone"},
      {"relay 429", CliError::relay(429, "slow"), "relay_error", 2, true, "relay error 429: slow"},
      {"relay 500", CliError::relay(500, "oops"), "relay_error", 2, false, "relay error 500: oops"},
      {"relay 502", CliError::relay(502, "gw"), "relay_error", 2, true, "relay error 502: gw"},
      {"relay 503", CliError::relay(503, "busy"), "relay_error", 2, true, "relay error 503: busy"},
      {"relay 504", CliError::relay(504, "late"), "relay_error", 2, true, "relay error 504: late"},
      {"relay 505", CliError::relay(505, "v"), "relay_error", 2, false, "relay error 505: v"},
      {"auth", CliError::auth("no key"), "auth_error", 3, false, "auth error: no key"},
      {"key", CliError::key("bad key"), "key_error", 3, false, "key error: bad key"},
      {"conflict", CliError::conflict("changed"), "conflict", 5, false, "conflict: changed"},
      {"not found", CliError::not_found("no such"), "not_found", 1, false, "no such"},
      {"delivery unknown", CliError::delivery_unknown("maybe"), "delivery_unknown", 2, false,
       "delivery unknown: maybe"},
      {"other", CliError::other("else"), "error", 4, false, "else"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one has failed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.exit_status(), row.exit_status);
    EXPECT_EQ(row.error.retryable(), row.retryable);
    EXPECT_EQ(row.error.message(), row.message);
  }
}

TEST(CliErrorTest, NetworkRetryableByWhereTheTransportFailed) {
  struct Case {
    http::ErrorKind kind;
    bool while_connecting;
    bool retryable;
  };
  // Timeout appears with both values of while_connecting because the flag must not change its
  // answer. The four kinds that are not retryable are InvalidUrl, Other, Aborted and TooLarge.
  const std::vector<Case> cases = {
      {http::ErrorKind::Connect, false, true},   {http::ErrorKind::Timeout, false, true},
      {http::ErrorKind::Timeout, true, true},    {http::ErrorKind::Send, false, true},
      {http::ErrorKind::Receive, false, true},   {http::ErrorKind::InvalidUrl, false, false},
      {http::ErrorKind::Other, false, false},    {http::ErrorKind::Aborted, false, false},
      {http::ErrorKind::TooLarge, false, false},
  };
  for (const auto& c : cases) {
    // The suffix tells the two Timeout rows apart, as their kind name is the same.
    SCOPED_TRACE(std::string(http::kind_name(c.kind)) + (c.while_connecting ? " while connecting" : ""));
    const auto e = CliError::network(http_error(c.kind, c.while_connecting));
    EXPECT_EQ(e.code(), "network_error");
    EXPECT_EQ(e.exit_status(), 2);
    EXPECT_EQ(e.retryable(), c.retryable);
  }
  // A decode failure is not made from an http::ErrorKind, so it cannot be a row above and is
  // checked on its own.
  EXPECT_TRUE(CliError::network(NetworkError::decode_failure("http://x/upload", "missing field `url`")).retryable());
}

TEST(CliErrorTest, NetworkDisplayAppendsOnlyNewNonEmptyCauses) {
  NetworkError n;
  n.text = "error sending request";
  // The empty cause is skipped, and "sending request" is dropped because the text "error sending
  // request" already contains it. The other two are appended in order, each after a colon.
  n.causes = {"", "connection reset", "sending request", "tls: alert"};
  EXPECT_EQ(CliError::network(n).message(), "network error: error sending request: connection reset: tls: alert");

  // The HTTP layer's message already holds its detail; it is not repeated.
  const auto from_http = CliError::network(http_error(http::ErrorKind::Connect));
  EXPECT_EQ(from_http.message(), "network error: could not connect to http://relay.test/events: boom");

  // The URL given to decode_failure does not show up in the message; only the description does.
  const auto decode = CliError::network(NetworkError::decode_failure("http://x/upload", "missing field `url`"));
  EXPECT_EQ(decode.message(), "network error: missing field `url`");
}

TEST(CliErrorTest, ErrorLineIsOneCompactLineWithKeysInOrder) {
  EXPECT_EQ(error_line(CliError::relay(503, "busy")),
            R"({"error":"relay_error","message":"relay error 503: busy","retryable":true})");
  // The input is an ordinary literal holding a real line feed, tab and backslash, while the
  // expected text is a raw literal, where \n is two characters. The test thus shows the escapes
  // being written out.
  EXPECT_EQ(error_line(CliError::user("line one\nline \"two\"\t\\")),
            R"({"error":"user_error","message":"line one\nline \"two\"\t\\","retryable":false})");
  const std::string line = error_line(CliError::other("caf\xC3\xA9 \x01"));
  EXPECT_EQ(line, "{\"error\":\"error\",\"message\":\"caf\xC3\xA9 \\u0001\",\"retryable\":false}");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(CliErrorTest, LongRelayTextsAreCutOnACharacterBoundary) {
  // Built from the constant, so most rows follow a changed bound. The last row subtracts a literal
  // 4096 and would have to be edited by hand.
  const std::string four_k(kRelayErrorTextMaxBytes, 'a');
  const std::string two_byte = "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    std::string cut;
  };
  // The marker comes on top of the bound, so a cut text can be longer than
  // kRelayErrorTextMaxBytes. In the boundary row, 4095 letters, a two-byte character and "z" make
  // 4098 bytes; cutting at 4096 would split the character, so 4095 are kept and 3 reported.
  const std::vector<Case> cases = {
      {"short", "busy", "busy"},
      {"exactly the bound", four_k, four_k},
      {"one byte over", four_k + "b", four_k + " \xE2\x80\xA6 [1 more bytes]"},
      // A two-byte character across the bound goes whole into the rest.
      {"character across the bound", four_k.substr(1) + two_byte + "z",
       four_k.substr(1) + " \xE2\x80\xA6 [3 more bytes]"},
      {"far over", std::string(1 << 20, 'x'),
       std::string(kRelayErrorTextMaxBytes, 'x') + " \xE2\x80\xA6 [" + std::to_string((1 << 20) - 4096) +
           " more bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_relay_error_text(c.text), c.cut);
  }
}

TEST(CliErrorTest, PayloadAccessors) {
  const auto relay = CliError::relay(429, "slow down");
  // The accessors give back the bare status and text, without the "relay error 429:" prefix that
  // message() adds.
  EXPECT_EQ(relay.status(), 429);
  EXPECT_EQ(relay.text(), "slow down");
  EXPECT_EQ(relay.network_error(), nullptr);
  const auto net = CliError::network(http_error(http::ErrorKind::Timeout));
  // ASSERT stops the test here, since the next line dereferences the pointer.
  ASSERT_NE(net.network_error(), nullptr);
  EXPECT_TRUE(net.network_error()->is_timeout());
  // An error that came without an HTTP answer reports status 0.
  EXPECT_EQ(net.status(), 0);
}

}  // namespace
}  // namespace vorn::cli
