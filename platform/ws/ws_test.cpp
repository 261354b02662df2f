/*
 * Exercises the WebSocket client end to end against a local test server, over plain TCP and TLS,
 * and checks what it delivers, what it refuses and how it reports failures. A test body is a
 * coroutine that run() drives to completion on its own io_context; it mostly gathers short
 * strings, which the test compares once the run has ended. The URL's path and the text frames sent
 * act as commands to the server, such as "/mute" or "burst:3". What the client cannot see is taken
 * from the server's log, where wait_for looks an entry up by its prefix.
 */
#include "platform/ws/ws.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/select.hpp"
#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/testing/sockets.hpp"
#include "platform/testing/tls.hpp"
#include "platform/testing/ws_server.hpp"

namespace vorn::platform::ws {
namespace {

using namespace std::chrono_literals;
namespace ssl = asio::ssl;
using async::awaitable;
using async::block_on;
using testing::ClosedPort;
using testing::WsServer;
using Clock = std::chrono::steady_clock;

// Runs one client coroutine to completion on a fresh io_context.
template <class T>
T run(awaitable<T> task) {
  // The context is gone when run() returns, so a coroutine keeps its WebSocket local, to be
  // destroyed while the executor still exists. Two tests return a Result that could hold a
  // WebSocket, but only where connect must fail, so that only a WsError comes out.
  asio::io_context ctx;
  return block_on(ctx, std::move(task));
}
// Calls the lambda itself instead of taking a finished coroutine. A lambda coroutine reaches its
// captures through the closure object and does not copy them into its frame, so the closure has to
// live until the run ends; as an argument of this call it does.
template <class F>
auto run(F&& f) {
  return run(f());
}

// Flattens a result into one comparable string, so that a whole exchange can be checked as a list.
// A Close with code 4001 and reason "going away now" gives "close:4001:going away now", and an
// error gives its kind and message.
std::string describe(const vorn::Result<Message, WsError>& m) {
  if (!m) return "error(" + std::string(kind_name(m.error().kind)) + "): " + m.error().message();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // T is one alternative of the variant per instantiation, so exactly one of these branches
        // is compiled in for it.
        if constexpr (std::is_same_v<T, Text>) return "text:" + v.data;
        if constexpr (std::is_same_v<T, Binary>) return "binary:" + v.data;
        if constexpr (std::is_same_v<T, Ping>) return "ping:" + v.payload;
        if constexpr (std::is_same_v<T, Pong>) return "pong:" + v.payload;
        if constexpr (std::is_same_v<T, Close>) return "close:" + std::to_string(v.code) + ":" + v.reason;
      },
      *m);
}

// Reads until a data message or the end, skipping control frames.
awaitable<std::string> next_data(WebSocket& ws) {
  // A Close or an error also ends the loop and comes back as text, so a caller that expected data
  // sees the reason in the failed comparison.
  for (;;) {
    auto m = co_await ws.next();
    // The result is tested before it is dereferenced, because an error holds no message to look
    // at.
    if (m && (std::holds_alternative<Ping>(*m) || std::holds_alternative<Pong>(*m))) continue;
    co_return describe(m);
  }
}

// ---------------------------------------------------------------------------

TEST(WebSocket, EchoesTextAndBinary) {
  // The server is declared outside the coroutine, so it outlives the client and its log can still
  // be read after the run.
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo?x=1"));
    // A failed connect becomes the only element of the list, so the comparison after the run
    // prints the cause.
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    // Inside the coroutines only EXPECT macros are used: a fatal ASSERT expands to a plain return,
    // which a coroutine does not allow.
    EXPECT_TRUE(ws->is_open());
    EXPECT_EQ(ws->url(), server.url("/echo?x=1"));
    EXPECT_TRUE(co_await ws->send_text("hello"));
    seen.push_back(co_await next_data(*ws));
    // The length is given explicitly because the data starts with a zero byte; built from the bare
    // literal, the string would be empty.
    EXPECT_TRUE(co_await ws->send_binary(std::string("\x00\x01\xff", 3)));
    seen.push_back(co_await next_data(*ws));
    EXPECT_TRUE(co_await ws->send_text(""));
    seen.push_back(co_await next_data(*ws));
    const std::string large(200000, 'L');
    EXPECT_TRUE(co_await ws->send_text(large));
    // Only a short verdict is recorded, so a failure does not print 200000 characters.
    seen.push_back((co_await next_data(*ws)) == "text:" + large ? "large ok" : "large mismatch");
    EXPECT_TRUE(co_await ws->close(1000, "bye"));
    // Our calls leave the caller's cancellation behaviour as it was.
    EXPECT_TRUE(co_await asio::this_coro::throw_if_cancelled());
    co_return seen;
  });
  // The count 10 is the 7 characters of "binary:" plus the 3 data bytes, needed again because of
  // the embedded zero.
  EXPECT_EQ(r, (std::vector<std::string>{"text:hello", std::string("binary:\x00\x01\xff", 10), "text:", "large ok"}));
  // The server notes the close in its own time, so the test waits for the entry instead of reading
  // the log at once.
  EXPECT_EQ(server.wait_for("closed:"), "closed:1000:bye");
  EXPECT_EQ(server.log().front(), "open:/echo?x=1");
}

// Shows that the check for held secrets is made for each write: a frame goes out only if every
// held secret in it is named in that call's allowed list.
TEST(WebSocket, AFrameCarriesAHeldSecretOnlyWhereThatWriteAllowsIt) {
  // Held secrets belong to the process, not to a connection, so the registry is emptied before and
  // after; otherwise secrets left by one test could make frames in another be refused.
  held::forget_held();
  const std::string token = "Tok3nAbcdefGhij1234";
  const std::string other = "0therSecretValue9876";
  const held::SecretId token_id = held::hold_credential(token);
  const held::SecretId other_id = held::hold_credential(other);
  struct Case {
    std::string name;
    std::string frame;
    std::vector<held::SecretId> allowed;
    bool sent;
  };
  // The rows run in order over one connection. The last one has no allowance and follows rows that
  // allowed token_id, so it would go out if an allowance stuck to the connection. In the row with
  // both secrets, allowing one does not cover the other.
  const std::vector<Case> cases = {
      {"clean, no allowance", "[\"REQ\",\"a\",{}]", {}, true},
      {"token allowed for this write", "[\"AUTH\",{\"relay\":\"ws://h/?t=" + token + "\"}]", {token_id}, true},
      {"token with no allowance", "[\"REQ\",\"" + token + "\",{}]", {}, false},
      {"token, another secret allowed", "[\"REQ\",\"" + token + "\",{}]", {other_id}, false},
      {"both held, one allowed", "[\"AUTH\",\"" + token + other + "\"]", {token_id}, false},
      {"the allowance is not kept for the next write", "[\"REQ\",\"" + token + "\",{}]", {}, false},
  };
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    for (const auto& c : cases) {
      auto sent = co_await ws->send_text(c.frame, c.allowed);
      EXPECT_EQ(sent.has_value(), c.sent) << c.name;
      if (sent) {
        // The echo is awaited only after an accepted send; after a refusal no echo comes and
        // next_data would wait without end.
        seen.push_back(co_await next_data(*ws));
      } else {
        EXPECT_EQ(sent.error().kind, ErrorKind::InvalidRequest) << c.name;
        EXPECT_EQ(sent.error().message(), "the frame holds one of this run's secrets; nothing was sent") << c.name;
      }
    }
    // A binary frame has no allowance at all.
    EXPECT_FALSE(co_await ws->send_binary(token));
    // A refusal must leave the connection usable: the close still completes normally after several
    // refused frames.
    EXPECT_TRUE(co_await ws->close(1000, "bye"));
    co_return seen;
  });
  held::forget_held();
  // Only the first two rows were accepted, so only their echoes are in the list.
  EXPECT_EQ(r, (std::vector<std::string>{"text:" + cases[0].frame, "text:" + cases[1].frame}));
  EXPECT_EQ(server.wait_for("closed:"), "closed:1000:bye");
}

// Follows control frames in both directions. These reads use next() directly, since next_data
// would skip the very frames under test.
TEST(WebSocket, PingsAndPongsReachTheCaller) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    // The server pings; we see it, and it was answered with the same payload.
    EXPECT_TRUE(co_await ws->send_text("ping:hb-1"));
    seen.push_back(describe(co_await ws->next()));
    // Asks the server which pong payloads it has received. The answer "pongs:hb-1" shows that the
    // client's pong went out before this frame, without the caller doing anything for it.
    EXPECT_TRUE(co_await ws->send_text("pongs"));
    seen.push_back(describe(co_await ws->next()));
    // Our ping comes back as a pong.
    EXPECT_TRUE(co_await ws->ping("abc"));
    seen.push_back(describe(co_await ws->next()));
    // With the default empty payload the pong must still arrive, and reads as "pong:".
    EXPECT_TRUE(co_await ws->ping());
    seen.push_back(describe(co_await ws->next()));
    // One byte over the limit of 125 for control frames. The call is refused before anything is
    // written, so the connection is expected to stay open.
    auto too_long = co_await ws->ping(std::string(126, 'p'));
    EXPECT_FALSE(too_long);
    if (!too_long) {
      EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidRequest);
    }
    EXPECT_TRUE(ws->is_open());
    co_return seen;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"ping:hb-1", "text:pongs:hb-1", "pong:abc", "pong:"}));
  EXPECT_NE(server.wait_for("ping:abc"), "");
}

TEST(WebSocket, ServerCloseIsDeliveredWithCodeAndReason) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    // The server takes this text as an order to close with the given code and reason, which makes
    // the peer the side that starts the closing handshake.
    EXPECT_TRUE(co_await ws->send_text("close:4001:going away now"));
    seen.push_back(describe(co_await ws->next()));
    // Once the close frame has been delivered the connection counts as closed, even though the
    // client never called close().
    EXPECT_FALSE(ws->is_open());
    // A read past the end fails at once with Closed; it neither waits nor delivers the close frame
    // a second time.
    auto again = co_await ws->next();
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().kind, ErrorKind::Closed);
    }
    auto send = co_await ws->send_text("late");
    EXPECT_FALSE(send);
    if (!send) {
      EXPECT_EQ(send.error().kind, ErrorKind::Closed);
    }
    // Closing what the peer closed is fine.
    EXPECT_TRUE(co_await ws->close());
    co_return seen;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"close:4001:going away now"}));
  EXPECT_NE(server.wait_for("server-closed"), "");
}

TEST(WebSocket, ClientCloseWithoutCodeAndCloseCodeChecks) {
  WsServer server;
  run([&]() -> awaitable<void> {
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(ws) << ws.error().message();
    if (!ws) co_return;
    // Each pair breaks one rule: a reason without a code, 1006, which is reserved and may not be
    // sent, codes just outside 1000 to 4999, and a reason of 124 bytes where 123 is the limit.
    for (auto [code, reason] : std::vector<std::pair<std::uint16_t, std::string>>{
             {1005, "reason without code"}, {1006, ""}, {999, ""}, {5000, ""}, {1000, std::string(124, 'r')}}) {
      auto bad = co_await ws->close(code, reason);
      EXPECT_FALSE(bad) << code;
      if (!bad) {
        EXPECT_EQ(bad.error().kind, ErrorKind::InvalidRequest);
      }
    }
    // The refused calls must not have begun a closing handshake, or the valid close below would
    // have nothing left to test.
    EXPECT_TRUE(ws->is_open());
    EXPECT_TRUE(co_await ws->close(close_no_status));
    EXPECT_FALSE(ws->is_open());
    // The peer's answer to our close is still readable.
    auto m = co_await ws->next();
    EXPECT_TRUE(m && std::holds_alternative<Close>(*m)) << describe(m);
  }());
  // A close frame without code reads as 1005 on the other side.
  EXPECT_EQ(server.wait_for("closed:"), "closed:0:");
}

// Leaving without the peer's answer: done once our close frame is out,
// whether the peer answers it or never does; only a frame that cannot be
// written fails, at the limit.
TEST(WebSocket, CloseWithoutReplyEndsOnceTheFrameIsWritten) {
  struct Case {
    const char* name;
    const char* path;
    // Passed to the server as its receive buffer size. A small one, with a peer that does not
    // read, makes a large frame stall instead of vanishing into socket buffers; 0 is used where
    // size does not matter.
    int rcvbuf;
    bool stuck;  // a send that cannot leave is under way
    const char* peer_saw;
    std::string error;
    // Where the close must not wait, the limit is long enough that having
    // waited for it shows however loaded the machine is.
    std::chrono::milliseconds limit = 20s;
  };
  // In the first two rows the close must return well before its 20 s limit. In the third the frame
  // is stuck behind an unfinished send, so the call has to last the full 300 ms and name that
  // limit in its error.
  const std::vector<Case> cases = {
      // The peer's answer may find the connection gone already: what it
      // notes of our close is looked at where it never answers.
      {"peer answers", "/echo", 0, false, "", ""},
      {"peer never answers", "/mute", 0, false, "close-frame", ""},
      {"frame cannot be written", "/noread", 4096, true, "", "sending the close frame timed out after 300 ms", 300ms},
  };
  for (const Case& c : cases) {
    // A new server for each row gives it an empty log, so a "dropped" entry cannot stem from an
    // earlier row.
    WsServer server(nullptr, c.rcvbuf);
    run([&]() -> awaitable<void> {
      auto ws = co_await WebSocket::connect(server.url(c.path));
      EXPECT_TRUE(ws) << c.name;
      if (!ws) co_return;
      if (c.stuck) {
        // The 32 MiB send runs beside the test with no limit of its own, so that only the limit of
        // the close can end the wait. The lambda has no captures and takes the socket as a
        // parameter, because the lambda object is gone after this statement while its coroutine
        // runs on.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](WebSocket& w) -> awaitable<void> {
              (void)co_await w.send_binary(std::string(32 * 1024 * 1024, 'b'), WebSocket::Duration::zero());
            }(*ws),
            asio::detached);
        // co_spawn only schedules the send. The pause lets it start and fill the buffers, so the
        // close that follows really queues behind it.
        asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
        co_await pause.async_wait(async::use_nothrow);
      }
      // Taken before the call, because the limit counts from the call and includes the wait behind
      // the earlier send.
      const auto start = Clock::now();
      auto closed = co_await ws->close_without_reply(close_no_status, {}, c.limit);
      const auto took = Clock::now() - start;
      // Holds for the failing row too: a close that timed out still drops the connection.
      EXPECT_FALSE(ws->is_open()) << c.name;
      if (c.error.empty()) {
        EXPECT_TRUE(closed) << c.name << ": " << closed.error().message();
        // Nothing waited for an answer.
        EXPECT_LT(took, c.limit) << c.name;
      } else {
        EXPECT_FALSE(closed) << c.name;
        if (!closed) EXPECT_EQ(closed.error().message(), c.error) << c.name;
        // Failing before the limit would be wrong as well: the 300 ms row may give up only after
        // at least 300 ms.
        EXPECT_GE(took, c.limit) << c.name;
      }
      // Closing again: nothing left to close.
      EXPECT_TRUE(co_await ws->close_without_reply()) << c.name;
    }());
    // An empty peer_saw means that the row makes no claim about what the server noted.
    if (*c.peer_saw != '\0') EXPECT_EQ(server.wait_for(c.peer_saw), c.peer_saw) << c.name;
    // This peer never answers the close, so the "dropped" entry shows that the client let go of
    // the connection itself.
    if (std::string(c.path) == "/mute") EXPECT_EQ(server.wait_for("dropped"), "dropped") << c.name;
  }
}

// A server that answers the upgrade with an ordinary HTTP status must give an error that carries
// the whole answer, while message() stays a one-line summary.
TEST(WebSocket, RefusedUpgradeCarriesStatusHeadersAndBody) {
  WsServer server;
  struct Case {
    int status;
    std::string body_start;
  };
  for (const auto& c : std::vector<Case>{{401, "auth required"}, {403, "rate limited"}, {429, "rate limited"}}) {
    SCOPED_TRACE(c.status);
    auto r = run([&]() -> awaitable<vorn::Result<WebSocket, WsError>> {
      co_return co_await WebSocket::connect(server.url("/refuse/" + std::to_string(c.status)));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::UpgradeRefused);
    EXPECT_EQ(r.error().status, c.status);
    // rfind with start position 0 matches only at the beginning, so a result of 0 means that the
    // body starts with the expected text.
    EXPECT_EQ(r.error().body.rfind(c.body_start, 0), 0u) << r.error().body;
    const std::string m = r.error().message();
    EXPECT_NE(m.find("HTTP " + std::to_string(c.status)), std::string::npos) << m;
    EXPECT_NE(m.find(c.body_start), std::string::npos) << m;
    // The summary quotes the start of the body but must not run on into its further lines.
    EXPECT_EQ(m.find("second line"), std::string::npos) << m;
    // Checks with one known header, Retry-After with value 7, that the answer's headers are kept
    // for the caller.
    if (c.status == 429) {
      bool found = false;
      for (const auto& h : r.error().headers) found = found || (h.name == "Retry-After" && h.value == "7");
      EXPECT_TRUE(found);
    }
  }
}

// The request line is judged as a frame is: the URL's own credentials go
// to its origin, a key or another held secret in its path or query is not
// sent, and nothing connects.
TEST(WebSocket, TheRequestLineCarriesOnlyTheUrlsOwnCredentials) {
  held::forget_held();
  WsServer server;
  const std::string key_hex = "42ce8ab000d1021a65ab5d1056b9403075c47d458ec361c6f88442f63574b064";
  (void)held::hold_key_text(key_hex);
  (void)held::hold_credential("0therSecretValue9876");
  struct Case {
    std::string name;
    std::string path;
    bool sent;
  };
  // The two accepted rows have their credential in the query and in the path. The refused rows put
  // a foreign secret in the same kinds of place, so the outcome depends on whose secret it is, not
  // on where it stands.
  const std::vector<Case> cases = {
      {"its own query token", "/echo?token=Tok3nAbcdefGhij1234", true},
      {"its own path token", "/p/Pq7xL2mR9vK4nB8c/echo", true},
      {"the key in the path", "/" + key_hex, false},
      {"the key in an inner segment", "/p/" + key_hex + "/x", false},
      {"the key in the query", "/echo?k=" + key_hex, false},
      {"another held secret in the query", "/echo?k=0therSecretValue9876", false},
  };
  for (const Case& c : cases) {
    // Registers the credentials of the accepted URLs as held secrets. Without this step those rows
    // would pass merely because nobody held their tokens, and would not show that a URL may carry
    // its own.
    if (c.sent) held::hold_url_credentials(server.url(c.path));
  }
  for (const Case& c : cases) {
    auto r = run([&]() -> awaitable<std::string> {
      auto ws = co_await WebSocket::connect(server.url(c.path));
      if (!ws) co_return ws.error().message();
      EXPECT_TRUE(co_await ws->close(1000, "bye"));
      co_return "open";
    });
    if (c.sent) {
      EXPECT_EQ(r, "open") << c.name;
    } else {
      // The error must not give away what it refused to send, so the key may not appear in the
      // message either.
      EXPECT_EQ(r.find(key_hex), std::string::npos) << c.name << ": " << r;
      EXPECT_NE(r.find("the request line holds one of this run's secrets; nothing was sent"), std::string::npos)
          << c.name << ": " << r;
    }
  }
  const auto log = server.log();
  // Each accepted upgrade leaves one "open:" entry. Of the six rows only the two accepted ones may
  // add one, which shows that the other four never got as far as an upgrade.
  const auto opened = std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("open:"); });
  EXPECT_EQ(opened, 2) << "only the clean upgrades reached the server";
  held::forget_held();
}

TEST(WebSocket, UpgradeSendsExtraHeaders) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::string> {
    ConnectOptions opts;
    opts.headers = {{"Authorization", "Nostr eyJ0b2tlbiI6MX0="}, {"X-Test", "two"}};
    opts.user_agent = "vorn-test/1";
    auto ws = co_await WebSocket::connect(server.url("/echo"), opts);
    if (!ws) co_return ws.error().message();
    // Asks the server to send back the request headers it saw. It joins Authorization, X-Test and
    // User-Agent with "|", so one string checks all three.
    EXPECT_TRUE(co_await ws->send_text("headers"));
    co_return co_await next_data(*ws);
  });
  EXPECT_EQ(r, "text:Nostr eyJ0b2tlbiI6MX0=|two|vorn-test/1");
}

// Maps each way of failing to the ErrorKind a caller would branch on, and checks that failures
// come promptly and do not repeat header values.
TEST(WebSocket, ConnectFailuresAreClassified) {
  testing::SilentListener silent;
  const ClosedPort closed;
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    ConnectOptions options;
  };
  // Bounds the wait for a listener that never answers the upgrade. With the default of 30 s the
  // row would run past the 3 s checked below.
  ConnectOptions quick;
  quick.connect_timeout = 150ms;
  ConnectOptions bad_header;
  // Sent as it is, the line break would end this header and start a second one, so the value has
  // to be refused.
  bad_header.headers = {{"Authorization", "Bearer sekret\r\nX-Evil: 1"}};
  ConnectOptions bad_name;
  bad_name.headers = {{"Bad Name", "v"}};
  // The rows with bad headers expect InvalidRequest and not Connect, so the headers are judged
  // before the connection is tried. Port 70000 lies above 65535, the highest port there is, and
  // port 0 cannot be connected to.
  const std::vector<Case> cases = {
      {"nothing listening", closed.url("ws"), ErrorKind::Connect, {}},
      {"upgrade never answered", silent.url("ws"), ErrorKind::Timeout, quick},
      {"http scheme", "http://127.0.0.1/", ErrorKind::InvalidUrl, {}},
      {"no host", "ws:///path", ErrorKind::InvalidUrl, {}},
      {"not a URL", "not a url", ErrorKind::InvalidUrl, {}},
      {"port out of range", "ws://127.0.0.1:70000/", ErrorKind::InvalidUrl, {}},
      {"port zero", "ws://127.0.0.1:0/", ErrorKind::InvalidUrl, {}},
      {"header with a line break", "ws://127.0.0.1:1/", ErrorKind::InvalidRequest, bad_header},
      {"bad header name", "ws://127.0.0.1:1/", ErrorKind::InvalidRequest, bad_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto r = run([&]() -> awaitable<vorn::Result<WebSocket, WsError>> {
      co_return co_await WebSocket::connect(c.url, c.options);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_LT(Clock::now() - start, 3s);
    // The word comes from the refused Authorization value; it must not turn up in any row's
    // message.
    EXPECT_EQ(r.error().message().find("sekret"), std::string::npos) << r.error().message();
    // Setting this environment variable prints the messages, so their wording can be read without
    // making a test fail.
    if (std::getenv("VORN_PRINT_ERRORS")) std::printf("%s\n", r.error().message().c_str());
  }
}

TEST(WebSocket, AbortDropsWithoutCloseFrame) {
  WsServer server;
  run([&]() -> awaitable<void> {
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    EXPECT_TRUE(co_await ws->send_text("x"));
    // One full echo first, so that the abort hits a connection known to work and nothing is left
    // in flight.
    EXPECT_EQ(co_await next_data(*ws), "text:x");
    ws->abort();
    EXPECT_FALSE(ws->is_open());
    // A read after abort() ends with Closed at once, although no close frame ever came from the
    // peer.
    auto m = co_await ws->next();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_EQ(m.error().kind, ErrorKind::Closed);
    }
    auto s = co_await ws->send_text("after");
    EXPECT_FALSE(s);
    EXPECT_TRUE(co_await ws->close());  // nothing left to close
  }());
  EXPECT_EQ(server.wait_for("dropped"), "dropped");
  // Read after the "dropped" entry has arrived, when the server is done with the connection; an
  // entry starting with "closed:" would mean that a close frame was sent after all.
  for (const auto& e : server.log()) EXPECT_EQ(e.rfind("closed:", 0), std::string::npos);
}

// A connection that ends without a close frame is reported as the error kind Closed, not as a
// Close message with a made-up code.
TEST(WebSocket, PeerDroppingTheConnectionEndsTheStream) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::string> {
    auto ws = co_await WebSocket::connect(server.url("/drop"));
    if (!ws) co_return ws.error().message();
    auto m = co_await ws->next();
    EXPECT_FALSE(ws->is_open());
    co_return m ? describe(m) : std::string(kind_name(m.error().kind));
  });
  EXPECT_EQ(r, "closed");
}

TEST(WebSocket, SendTimeoutTearsTheConnectionDown) {
  // A peer that never reads, with a tiny receive buffer: a large frame cannot
  // leave.
  WsServer server(nullptr, 4096);
  run([&]() -> awaitable<void> {
    auto ws = co_await WebSocket::connect(server.url("/noread"));
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    const auto start = Clock::now();
    // 32 MiB is far more than the small receive buffer holds, so the write stalls part way and the
    // 100 ms limit has to end it.
    auto s = co_await ws->send_binary(std::string(32 * 1024 * 1024, 'b'), 100ms);
    EXPECT_LT(Clock::now() - start, 10s);  // far below a hang, above a loaded machine
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().kind, ErrorKind::Timeout);
      EXPECT_EQ(s.error().message(), "sending a frame timed out after 100 ms");
    }
    EXPECT_FALSE(ws->is_open());
    // Only the send reports Timeout; a reader of the same connection sees Closed.
    auto m = co_await ws->next();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_EQ(m.error().kind, ErrorKind::Closed) << m.error().message();
    }
  }());
}

// One timer watches the limits of all sends: a send that ends in time is
// not cut short by the limit an earlier send set, a later send's shorter
// limit still counts, and once the connection has ended nothing is left
// waiting on the executor.
TEST(WebSocket, EverySendKeepsItsOwnLimit) {
  WsServer server(nullptr, 4096);
  struct Case {
    const char* name;
    const char* path;
    WebSocket::Duration first_limit;  // of a small frame sent first
    int small_frames;                 // then this many more, 20 ms apart, each within 200 ms
    std::size_t last_bytes;           // then one of these many bytes, within 100 ms (none: 0)
    // The error message expected from the run, or "open" if each send kept within its limit and
    // the connection lasted until the test closed it.
    std::string outcome;
  } cases[] = {
      {"small frames for three times their limit", "/echo", 200ms, 30, 0, "open"},
      {"a long limit, then the end", "/echo", 60s, 0, 0, "open"},
      {"a short limit after a long one", "/noread", 60s, 0, 32 * 1024 * 1024, "sending a frame timed out after 100 ms"},
      {"a short limit after frames within a long one", "/noread", 60s, 5, 32 * 1024 * 1024,
       "sending a frame timed out after 100 ms"},
  };
  // In the first row 30 frames 20 ms apart take about 600 ms, three times the 200 ms limit of
  // each, so a limit left over from an earlier send would strike. The other rows start with a 60 s
  // limit that must neither hide a later 100 ms one nor hold up the end of the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto r = run([&]() -> awaitable<std::string> {
      auto ws = co_await WebSocket::connect(server.url(c.path));
      if (!ws) co_return ws.error().message();
      if (auto s = co_await ws->send_text("first", c.first_limit); !s) co_return s.error().message();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < c.small_frames; ++i) {
        // Sets a new expiry on the same timer before each wait; without it, the waits after the
        // first would return at once.
        pause.expires_after(20ms);
        co_await pause.async_wait(async::use_nothrow);
        if (auto s = co_await ws->send_text("frame", 200ms); !s) co_return s.error().message();
      }
      if (c.last_bytes > 0) {
        auto s = co_await ws->send_binary(std::string(c.last_bytes, 'b'), 100ms);
        if (!s) {
          EXPECT_FALSE(ws->is_open());
          co_return s.error().message();
        }
      }
      // No send has failed at this point, so a closed connection here would mean that an old limit
      // struck between two sends.
      if (!ws->is_open()) co_return "closed";
      // The echoes are never read. There are at most 31 of them, below the default queue limit of
      // 256, so they do not make the reader pause.
      if (auto closed = co_await ws->close_without_reply(); !closed) co_return closed.error().message();
      co_return "open";
    });
    EXPECT_EQ(r, c.outcome);
    // Far below the 60 s limits: neither the time-out nor the end of the run
    // waits for them.
    EXPECT_LT(Clock::now() - start, 20s);
  }
}

TEST(WebSocket, AbandonedNextLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    // Nothing to read yet: the timer wins and next() is cancelled.
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    // The operator starts both and cancels the one that loses. The variant's index tells which
    // finished: 0 for next(), 1 for the timer.
    auto first = co_await (ws->next() || t.async_wait(asio::use_awaitable));
    seen.push_back(first.index() == 1 ? "timer" : "message");
    // A message arriving later is still delivered, in order.
    EXPECT_TRUE(co_await ws->send_text("burst:3"));
    for (int i = 0; i < 3; ++i) seen.push_back(co_await next_data(*ws));
    // Two sends started together both go out whole, in call order.
    auto both = co_await (ws->send_text("one") && ws->send_text("two"));
    EXPECT_TRUE(std::get<0>(both) && std::get<1>(both));
    seen.push_back(co_await next_data(*ws));
    seen.push_back(co_await next_data(*ws));
    co_return seen;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"timer", "text:m0", "text:m1", "text:m2", "text:one", "text:two"}));
}

// The next data message through a select, skipping control frames.
awaitable<std::string> select_data(WebSocket& ws, async::Receiver<int>& commands) {
  for (;;) {
    // incoming() is called anew in each round, as a branch serves one select; a skipped control
    // frame also starts the 10 s again.
    auto s = co_await async::select(async::recv(commands), ws.incoming(), async::after(async::steady_clock(), 10s));
    if (s.index() == 0) co_return "command";
    if (s.index() != 1) co_return "timer";
    auto& m = std::get<1>(s);
    if (m && (std::holds_alternative<Ping>(*m) || std::holds_alternative<Pong>(*m))) continue;
    co_return describe(m);
  }
}

TEST(WebSocket, IncomingIsASelectInputThatLosesNothing) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    auto [tx, rx] = async::unbounded<int>();
    EXPECT_TRUE(co_await ws->send_text("burst:3"));
    // Takes only m0 of the three messages, so that m1 and m2 are still to come when the command is
    // queued.
    seen.push_back(co_await select_data(*ws, rx));
    // An input ahead of the socket is taken first; what arrived on the
    // socket meanwhile stays for the next wait.
    (void)tx.send(1);
    seen.push_back(co_await select_data(*ws, rx));
    seen.push_back(co_await select_data(*ws, rx));
    seen.push_back(co_await select_data(*ws, rx));
    EXPECT_TRUE(co_await ws->close());
    auto end = co_await select_data(*ws, rx);
    // Keeps just the 6 characters of "close:", since the code and reason the server answers with
    // are not the point here.
    seen.push_back(end.substr(0, 6));
    co_return seen;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"text:m0", "command", "text:m1", "text:m2", "close:"}));
}

// Mixes polling with waiting on one stream. try_next() has two layers: an empty optional means
// that nothing has arrived, while a filled one holds a result that may itself be an error.
TEST(WebSocket, TryNextTakesOnlyWhatHasArrived) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocket::connect(server.url("/echo"));
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    // The server has been asked for nothing yet, so an empty optional is expected, not an error.
    seen.push_back(ws->try_next() ? "message" : "nothing yet");
    EXPECT_TRUE(co_await ws->send_text("burst:3"));
    EXPECT_TRUE(co_await ws->send_text("close:4000:done"));
    // Take what has arrived, wait only when nothing has: the two ways share
    // one order and lose nothing, up to the end of the stream.
    for (;;) {
      auto m = ws->try_next();
      // Falls back to waiting and puts the result in the same optional, so the code below treats
      // both sources alike.
      if (!m) m.emplace(co_await ws->next());
      if (*m && (std::holds_alternative<Ping>(**m) || std::holds_alternative<Pong>(**m))) continue;
      // The Close is an ordinary message and is recorded first; the error that follows it marks
      // the end and leaves the loop.
      if (!*m) {
        seen.push_back("end");
        break;
      }
      seen.push_back(describe(*m));
    }
    co_return seen;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"nothing yet", "text:m0", "text:m1", "text:m2", "close:4000:done", "end"}));
}

TEST(WebSocket, ReaderPausesWhenTheCallerFallsBehind) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::vector<std::string>> {
    ConnectOptions opts;
    // Ten times fewer than the 20 messages to come, so the reader has to stop and start again many
    // times during the test.
    opts.max_queued_messages = 2;
    auto ws = co_await WebSocket::connect(server.url("/echo"), opts);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    EXPECT_TRUE(co_await ws->send_text("burst:20"));
    // Reading nothing for 50 ms gives the reader time to fill its queue and pause before the first
    // message is taken.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) seen.push_back(co_await next_data(*ws));
    co_return seen;
  });
  ASSERT_EQ(r.size(), 20u);
  // The index is part of each text, so a lost, doubled or reordered message shows at its position.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], "text:m" + std::to_string(i));
}

// Pins down the edge of the size limit: a message of exactly 1024 bytes passes, and one byte more
// ends the connection with a Protocol error.
TEST(WebSocket, OversizedMessageIsAProtocolError) {
  WsServer server;
  auto r = run([&]() -> awaitable<std::string> {
    ConnectOptions opts;
    opts.max_message_bytes = 1024;
    auto ws = co_await WebSocket::connect(server.url("/echo"), opts);
    if (!ws) co_return ws.error().message();
    EXPECT_TRUE(co_await ws->send_text("big:1024"));
    const std::string ok = co_await next_data(*ws);
    // The 5 is the length of the prefix "text:" that describe puts before the data.
    EXPECT_EQ(ok.size(), 5u + 1024u);
    EXPECT_TRUE(co_await ws->send_text("big:1025"));
    auto m = co_await ws->next();
    co_return m ? describe(m) : std::string(kind_name(m.error().kind)) + ": " + m.error().message();
  });
  EXPECT_EQ(r.rfind("protocol: ", 0), 0u) << r;
  // The message has to name the configured limit, so that a user can tell which setting was
  // exceeded.
  EXPECT_NE(r.find("1024 bytes"), std::string::npos) << r;
}

TEST(WebSocket, UnconnectedObjectFailsCleanly) {
  run([]() -> awaitable<void> {
    // Default-constructed, with no connection behind it. Its operations must fail through their
    // results instead of crashing or waiting.
    WebSocket ws;
    EXPECT_FALSE(ws.is_open());
    auto s = co_await ws.send_text("x");
    EXPECT_FALSE(s);
    auto m = co_await ws.next();
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_EQ(m.error().kind, ErrorKind::Closed);
    }
    // Dropping a connection that never existed has to be allowed as well, and has no result to
    // check.
    ws.abort();
  }());
}

class WebSocketTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    named_ = new testing::TestCert;
    testing::make_self_signed(*named_, {"localhost"}, {});
    by_ip_ = new testing::TestCert;
    testing::make_self_signed(*by_ip_, {}, {"127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete named_;
    delete by_ip_;
  }
  // Builds the server side of TLS from a certificate and its key. The caller keeps ownership while
  // WsServer gets a bare pointer, so the context is declared before the server and is therefore
  // destroyed after it.
  static std::unique_ptr<ssl::context> server_ctx(const testing::TestCert& cert) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    return ctx;
  }
  // Runs one complete exchange over TLS and returns the echoed text, or the first error of
  // connect, send or close. An empty ca_file leaves the client with the system store.
  static vorn::Result<std::string, WsError> echo(const std::string& url, const std::string& ca_file) {
    return run([&]() -> awaitable<vorn::Result<std::string, WsError>> {
      ConnectOptions opts;
      opts.ca_file = ca_file;
      auto ws = co_await WebSocket::connect(url, opts);
      if (!ws && std::getenv("VORN_PRINT_ERRORS")) std::printf("%s\n", ws.error().message().c_str());
      if (!ws) co_return std::unexpected(ws.error());
      if (auto sent = co_await ws->send_text("over tls"); !sent) co_return std::unexpected(sent.error());
      // A read that fails does not return early: next_data gives its error as text, which then
      // differs from the echo the test expects.
      std::string got = co_await next_data(*ws);
      auto c = co_await ws->close(1000, "done");
      if (!c) co_return std::unexpected(c.error());
      co_return got;
    });
  }
  static testing::TestCert* named_;
  static testing::TestCert* by_ip_;
};
// Null until SetUpTestSuite has run, so the certificates cannot be used in static initialisers.
testing::TestCert* WebSocketTls::named_ = nullptr;
testing::TestCert* WebSocketTls::by_ip_ = nullptr;

TEST_F(WebSocketTls, VerifiesTheCertificateAndTheHostName) {
  auto ctx = server_ctx(*named_);
  WsServer server(ctx.get());

  // Not trusted: the system store does not know the test certificate.
  auto r = echo(server.url("/echo", "localhost"), "");
  // Fatal checks are allowed here, outside the coroutine, and needed: the next lines call error(),
  // which requires a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();

  // Trusted through the CA file.
  r = echo(server.url("/echo", "localhost"), named_->cert_file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "text:over tls");
  EXPECT_EQ(server.wait_for("closed:"), "closed:1000:done");

  // Trusted, but issued for another name.
  r = echo(server.url("/echo", "127.0.0.1"), named_->cert_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  // The certificate itself is trusted this time, so the message has to blame the name and not the
  // chain.
  EXPECT_NE(r.error().message().find("mismatch"), std::string::npos) << r.error().message();

  // A CA file that cannot be read.
  r = echo(server.url("/echo", "localhost"), "/nonexistent/ca.pem");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);
  // Naming the file tells the user that the configured path is at fault and not the server's
  // certificate.
  EXPECT_NE(r.error().message().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST_F(WebSocketTls, AddressCertificateAndServerClose) {
  auto ctx = server_ctx(*by_ip_);
  WsServer server(ctx.get());
  // The certificate lists an address and no host name, so success here means that the client
  // compares the IP address from the URL.
  auto r = echo(server.url("/echo"), by_ip_->cert_file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "text:over tls");

  auto closed = run([&]() -> awaitable<std::string> {
    ConnectOptions opts;
    opts.ca_file = by_ip_->cert_file;
    auto ws = co_await WebSocket::connect(server.url("/echo"), opts);
    if (!ws) co_return ws.error().message();
    // Lets the server begin the closing handshake over TLS; its code and reason must come through
    // just as they do on a plain connection.
    EXPECT_TRUE(co_await ws->send_text("close:4002:tls bye"));
    co_return describe(co_await ws->next());
  });
  EXPECT_EQ(closed, "close:4002:tls bye");
}

}  // namespace
}  // namespace vorn::platform::ws
