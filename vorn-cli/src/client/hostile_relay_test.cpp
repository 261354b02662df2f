// The client against a relay that answers badly on purpose: bodies without
// end, huge error bodies, answers cut off in their head or body. Each read
// stays within its bound, and each lost answer is classified by what
// arrived of it.

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/testing/http_server.hpp"
#include "vorn-cli/src/client/client.hpp"

namespace vorn::cli::client {
namespace {

namespace nostr = platform::nostr;
namespace pt = platform::testing;
using pt::ScriptedAnswer;

constexpr const char* kHostileClientSecret = "0202020202020202020202020202020202020202020202020202020202020202";

// A relay that answers every request with `answer`.
class HostileRelay {
 public:
  explicit HostileRelay(ScriptedAnswer answer)
      : server_([answer = std::move(answer)](const pt::ReceivedRequest&) { return answer; }) {}

  std::size_t requests() { return server_.requests().size(); }
  std::uint64_t repeated_bytes() const { return server_.repeated_bytes(); }
  std::string url() const { return server_.url(""); }

 private:
  pt::ScriptedHttpServer server_;
};

// An answer whose body never ends.
ScriptedAnswer endless(int status = 200) {
  ScriptedAnswer a{pt::endless_chunked_head(status)};
  a.repeat = pt::endless_chunk(256 * 1024);
  a.repeat_limit = 1ull << 30;
  return a;
}

// The raw bytes, then the connection is closed.
ScriptedAnswer cut(std::string raw) { return ScriptedAnswer{std::move(raw), {}, false, false}; }

Json any_filter() { return *platform::json::parse(R"({"kinds":[1]})"); }

nostr::Event signed_event(const VornClient& client, std::uint32_t kind) {
  nostr::UnsignedEvent draft;
  draft.kind = kind;
  draft.content = "x";
  return *client.sign_event(draft, 1700000000);
}

using Operation = Task<Result<std::string>> (*)(const VornClient&);

// No temporaries inside co_await (GCC 12 mishandles aggregate ones).
Task<Result<std::string>> query(const VornClient& c) {
  Json filter = any_filter();
  co_return co_await c.query(std::move(filter));
}
Task<Result<std::string>> info(const VornClient& c) { co_return co_await c.get_public("/info"); }
Task<Result<std::string>> write(const VornClient& c) {
  nostr::Event event = signed_event(c, 1);
  co_return co_await c.submit_event(std::move(event));
}
Task<Result<std::string>> ban(const VornClient& c) {
  nostr::Event event = signed_event(c, 9040);
  co_return co_await c.submit_event(std::move(event));
}
Task<Result<std::string>> download(const VornClient& c) {
  std::string media = std::string(64, 'a') + ".png";
  co_return co_await c.download_media(std::move(media));
}

// Runs one operation of a fresh client against the relay. The client's
// blocking pool finishes before the io_context it reports to goes away.
Result<std::string> run(const HostileRelay& relay, Operation operation) {
  asio::io_context io;
  auto client = VornClient::create(relay.url(), *nostr::SecretKey::from_hex(kHostileClientSecret));
  return platform::async::block_on(io, operation(*client));
}

// An answer that never ends is cut off at the bound of what was asked for,
// after one request: the relay will not send less on a second try.
TEST(HostileRelayTest, EndlessBodiesStopAtTheirBound) {
  struct Case {
    const char* name;
    Operation operation;
    std::uint64_t bound;
  };
  const std::vector<Case> cases = {
      {"query page", query, kQueryAnswerMaxBytes},
      {"information document", info, kDocumentMaxBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(endless());
    const auto result = run(relay, c.operation);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().category(), CliError::Category::Network) << result.error().message();
    EXPECT_EQ(result.error().network_error()->error.kind, platform::http::ErrorKind::TooLarge);
    EXPECT_EQ(result.error().network_error()->error.limit, c.bound);
    EXPECT_NE(result.error().message().find("exceeds the limit of " + std::to_string(c.bound) + " bytes"),
              std::string::npos)
        << result.error().message();
    EXPECT_FALSE(result.error().retryable());
    EXPECT_EQ(relay.requests(), 1u);
    // The client stopped reading at the bound; socket buffers hold the rest.
    EXPECT_LT(relay.repeated_bytes(), c.bound + (32u << 20));
  }
}

// A write whose answer is too large to read came from a relay that had the
// event: its outcome is open.
TEST(HostileRelayTest, AnOverlongWriteAnswerLeavesTheOutcomeOpen) {
  HostileRelay relay(endless());
  const auto result = run(relay, write);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category(), CliError::Category::DeliveryUnknown) << result.error().message();
  EXPECT_TRUE(result.error().text().starts_with("stored event (kind 1) outcome unknown after all attempts: "))
      << result.error().text();
  EXPECT_LT(relay.repeated_bytes(), kWriteAnswerMaxBytes + (32u << 20));
}

// A huge error body shows as a few kilobytes, marked as cut.
TEST(HostileRelayTest, HugeErrorBodiesAreCutInTheMessage) {
  const std::string body(200 * 1024, 'e');
  struct Case {
    const char* name;
    Operation operation;
    ScriptedAnswer answer;
    std::string message;  // the start of the error's message
  };
  const std::vector<Case> cases = {
      {"information document", info, ScriptedAnswer{pt::http_response(400, {}, body)}, "relay error 400: eee"},
      {"query", query, ScriptedAnswer{pt::http_response(400, {}, body)}, "relay error 400: eee"},
      {"error member of a JSON body", query, ScriptedAnswer{pt::http_response(403, {}, "{\"error\":\"" + body + "\"}")},
       "relay error 403: eee"},
      {"media download", download, ScriptedAnswer{pt::http_response(404, {}, body)}, "relay error 404: eee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(c.answer);
    const auto result = run(relay, c.operation);
    ASSERT_FALSE(result);
    const std::string message = result.error().message();
    EXPECT_TRUE(message.starts_with(c.message)) << message.substr(0, 80);
    EXPECT_LT(message.size(), kRelayErrorTextMaxBytes + 100);
    EXPECT_TRUE(message.ends_with(" [" + std::to_string(body.size() - kRelayErrorTextMaxBytes) + " more bytes]"))
        << message.substr(message.size() - 40);
    EXPECT_LT(error_line(result.error()).size(), kRelayErrorTextMaxBytes + 200);
    EXPECT_EQ(relay.requests(), 1u);
  }
}

// The status of an answer decides even when its body is lost: cut off, or
// too large to read. A head cut off is a failed read.
TEST(HostileRelayTest, LostAnswersAreJudgedByWhatArrived) {
  const std::string cut_400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\n{\"error\":";
  const std::string cut_200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"accepted\":";
  const std::string cut_503 = "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nbu";
  const std::string head_cut = "HTTP/1.1 200 OK\r\nContent-Ty";
  struct Case {
    const char* name;
    Operation operation;
    ScriptedAnswer answer;
    CliError::Category category;
    std::string message;  // the start of the error's message
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"query: error body cut off", query, cut(cut_400), CliError::Category::Relay, "relay error 400: ", 1},
      {"query: error body too large", query, endless(404), CliError::Category::Relay, "relay error 404: ", 1},
      {"information document: error body cut off", info, cut(cut_400), CliError::Category::Relay,
       "relay error 400: ", 1},
      {"write: error body cut off", write, cut(cut_400), CliError::Category::Relay, "relay error 400: ", 1},
      {"download: error body cut off", download, cut(cut_400), CliError::Category::Relay, "relay error 400: ", 1},
      {"download: error body without end", download, endless(404), CliError::Category::Relay, "relay error 404: ", 1},
      {"ban: error body cut off", ban, cut(cut_400), CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: ", 1},
      {"ban: answer cut off", ban, cut(cut_200), CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: ", 1},
      {"ban: answer too large", ban, endless(), CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: response body lost: ", 1},
      {"ban: 503 body cut off", ban, cut(cut_503), CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: HTTP 503", 1},
      {"ban: head cut off", ban, cut(head_cut), CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: error reading response", 1},
      {"write: head cut off", write, cut(head_cut), CliError::Category::DeliveryUnknown,
       "delivery unknown: stored event (kind 1) outcome unknown after all attempts: network error: "
       "error reading response",
       3},
      {"query: head cut off", query, cut(head_cut), CliError::Category::Network,
       "network error: error reading response", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(c.answer);
    const auto result = run(relay, c.operation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category(), c.category) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(relay.requests(), c.requests);
    if (c.category == CliError::Category::Relay) {
      EXPECT_EQ(result.error().text(), "");
    }
  }
}

// An answer head that cannot be parsed is the relay's answer, not a lost
// one: it is reported after one request, as not worth another, and a
// write's outcome stays open (the relay had the event).
TEST(HostileRelayTest, AMalformedHeadIsTheRelaysAnswer) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /v2\x7f/query\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: text\x01/plain\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent Length: 2\r\n\r\n{}",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    for (const Operation operation : {query, info}) {
      HostileRelay relay(cut(head));
      const auto result = run(relay, operation);
      ASSERT_FALSE(result);
      ASSERT_EQ(result.error().category(), CliError::Category::Network) << result.error().message();
      EXPECT_TRUE(result.error().message().starts_with("network error: error reading response from " + relay.url()))
          << result.error().message();
      EXPECT_NE(result.error().message().find(": malformed answer: "), std::string::npos) << result.error().message();
      EXPECT_FALSE(result.error().retryable());
      EXPECT_EQ(relay.requests(), 1u);
    }
    HostileRelay relay(cut(head));
    const auto written = run(relay, write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().category(), CliError::Category::DeliveryUnknown) << written.error().message();
    EXPECT_EQ(relay.requests(), 1u);
  }
}

// A relay that answers the first request and then closes every connection
// on the request sent to it, kept alive or new: each send is one attempt,
// however the connection it went out on came to be.
TEST(HostileRelayTest, ADroppedKeptConnectionCostsOneAttempt) {
  struct Case {
    const char* name;
    Operation operation;
    CliError::Category category;
    std::string message;  // the start of the error's message
    std::size_t sends;    // of the second operation
  };
  const std::vector<Case> cases = {
      {"query", query, CliError::Category::Network, "network error: error reading response", 3},
      {"write", write, CliError::Category::DeliveryUnknown,
       "delivery unknown: stored event (kind 1) outcome unknown after all attempts: network error: error reading "
       "response",
       3},
      {"ban", ban, CliError::Category::DeliveryUnknown,
       "delivery unknown: moderation command (kind 9040) outcome unknown: error reading response", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    pt::ScriptedHttpServer server([&seen](const pt::ReceivedRequest&) {
      if (++seen == 1) return ScriptedAnswer{pt::http_response(200, {}, "[]")};
      return ScriptedAnswer{"", {}, true};
    });
    asio::io_context io;
    auto client = VornClient::create(server.url(""), *nostr::SecretKey::from_hex(kHostileClientSecret));
    ASSERT_TRUE(platform::async::block_on(io, query(*client)));
    const auto result = platform::async::block_on(io, c.operation(*client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().category(), c.category) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + c.sends);
    // The first attempt went out on the kept connection; each has its own
    // authorisation.
    EXPECT_EQ(requests[1].connection, 1);
    std::set<std::string> authorizations;
    for (std::size_t i = 1; i < requests.size(); ++i) authorizations.insert(requests[i].header("Authorization"));
    EXPECT_EQ(authorizations.size(), c.sends);
  }
}

}  // namespace
}  // namespace vorn::cli::client
