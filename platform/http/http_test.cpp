#include "platform/http/http.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#if VORN_HTTP_CURL
#include "platform/http/curl_api.hpp"
#endif
#include "platform/held/registry.hpp"
#include "platform/testing/connect_proxy.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/heap_watch.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/sockets.hpp"
#include "platform/testing/tls.hpp"

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ClosedPort;
using testing::ReceivedRequest;
using testing::ScriptedAnswer;
using testing::SilentListener;
using TestServer = testing::ScriptedHttpServer;
using Answer = ScriptedAnswer;
using Received = ReceivedRequest;

std::string response(int status, const std::vector<testing::HttpHeader>& headers, const std::string& body) {
  return testing::http_response(status, headers, body);
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Taken while static objects are set up, before any test makes a request.
const bool curl_loaded_at_start = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr;

// ---------------------------------------------------------------------------

#if VORN_HTTP_CURL
TEST(CurlLoading, LibcurlIsNotLoadedBeforeTheFirstRequest) {
  EXPECT_FALSE(curl_loaded_at_start) << "libcurl is linked: every program start pays for it";
}

TEST(CurlLoading, LoadResolvesEveryFunctionOrSaysWhy) {
  auto api = detail::load_curl_api("libcurl.so.4");
  ASSERT_TRUE(api.has_value()) << api.error();
  EXPECT_STREQ(api->easy_strerror(CURLE_OK), "No error");
  EXPECT_STREQ(api->url_strerror(CURLUE_OK), "No error");

  struct Case {
    const char* soname;
    const char* reason;  // part of the loader's own text
  };
  const Case cases[] = {
      {"libvorn-no-such-curl.so.4", "libvorn-no-such-curl.so.4"},
      // A real library without curl's functions.
      {"libz.so.1", "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto failed = detail::load_curl_api(c.soname);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("cannot load libcurl: ")) << failed.error();
    EXPECT_NE(failed.error().find(c.reason), std::string::npos) << failed.error();
  }
}

TEST(CurlLoading, PreloadLoadsCurlAndLeavesTheEnvironmentAsItWas) {
  // Children started later must not inherit the variable set for the load,
  // and a value of the user's own stays.
  constexpr const char* kName = "GNUTLS_NO_IMPLICIT_INIT";
  ::unsetenv(kName);
  preload_single_threaded();
  EXPECT_NE(dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(std::getenv(kName), nullptr);

  ::setenv(kName, "0", 1);
  preload_single_threaded();
  ASSERT_NE(std::getenv(kName), nullptr);
  EXPECT_STREQ(std::getenv(kName), "0");
  ::unsetenv(kName);
}

#else
// The Beast client is for programs that must not map libcurl at all.
TEST(CurlLoading, LibcurlIsNeverLoaded) {
  EXPECT_FALSE(curl_loaded_at_start);
  TestServer server([](const Received&) { return Answer{response(200, {}, "ok")}; });
  preload_single_threaded();
  ASSERT_TRUE(request(get(server.url("/"))).has_value());
  EXPECT_EQ(dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}
#endif

TEST(Headers, CaseInsensitiveLookupKeepsOrder) {
  Headers h{{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}, {"Set-Cookie", ""}};
  EXPECT_EQ(find_header(h, "content-type"), "text/plain");
  EXPECT_EQ(find_header(h, "X-A"), "1");
  EXPECT_EQ(find_headers(h, "x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(find_header(h, "set-cookie"), "");
  EXPECT_EQ(find_header(h, "missing"), std::nullopt);
  EXPECT_EQ(find_header(h, "X-"), std::nullopt);
}

TEST(Http, ScriptedAnswers) {
  struct Case {
    std::string name;
    std::string raw;
    int status;
    Headers headers;  // expected, in order
    std::string body;
  };
  const std::vector<Case> cases = {
      {"ok with headers in order",
       response(200, {{"Content-Type", "application/json"}, {"X-Zeta", "z"}, {"X-Alpha", "a"}}, "{\"a\":1}"),
       200,
       {{"Content-Type", "application/json"}, {"X-Zeta", "z"}, {"X-Alpha", "a"}, {"Content-Length", "7"}},
       "{\"a\":1}"},
      {"no content", response(204, {{"X-Id", "7"}}, ""), 204, {{"X-Id", "7"}}, ""},
      {"not found body kept", response(404, {}, "no such thing"), 404, {{"Content-Length", "13"}}, "no such thing"},
      {"folded header and trimmed value",
       "HTTP/1.1 200 OK\r\nX-Long:  first\r\n  second\r\nContent-Length: 2\r\n\r\nhi",
       200,
       {{"X-Long", "first second"}, {"Content-Length", "2"}},
       "hi"},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200,
       {{"Transfer-Encoding", "chunked"}},
       "abcde"},
      // No Accept-Encoding is asked for, so none is decoded.
      {"encoded body passed through",
       response(200, {{"Content-Encoding", "gzip"}}, "\x1f\x8b not gzip"),
       200,
       {{"Content-Encoding", "gzip"}, {"Content-Length", "11"}},
       "\x1f\x8b not gzip"},
      {"interim 100 answer dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + response(200, {{"X-Final", "1"}}, "ok"),
       200,
       {{"X-Final", "1"}, {"Content-Length", "2"}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Received&) { return Answer{c.raw}; });
    auto r = request(get(server.url("/x")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers, c.headers);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->http_version, 11);
    EXPECT_EQ(r->effective_url, server.url("/x"));
  }
}

TEST(Http, MethodsHeadersAndBodiesReachTheServer) {
  TestServer server(
      [](const Received& req) { return Answer{response(200, {}, req.method == "HEAD" ? "" : "echo:" + req.body)}; });
  struct Case {
    Method method;
    std::string body;
    std::string expect_method;
  };
  const std::vector<Case> cases = {
      {Method::Get, "", "GET"},      {Method::Post, "{\"k\":1}", "POST"}, {Method::Post, "", "POST"},
      {Method::Put, "bytes", "PUT"}, {Method::Patch, "p", "PATCH"},       {Method::Delete, "", "DELETE"},
      {Method::Head, "", "HEAD"},    {Method::Options, "", "OPTIONS"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect_method + " " + c.body);
    Request req;
    req.method = c.method;
    req.url = server.url("/path?q=1");
    req.headers = {{"Authorization", "Nostr abc"}, {"X-Second", "2"}, {"X-Empty", ""}};
    req.body = c.body;
    auto r = client.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (c.method != Method::Head) {
      EXPECT_EQ(r->body, "echo:" + c.body);
    }
    const Received got = server.requests().back();
    EXPECT_EQ(got.method, c.expect_method);
    EXPECT_EQ(got.target, "/path?q=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Authorization"), "Nostr abc");
    EXPECT_TRUE(got.has_header("X-Empty"));
    EXPECT_EQ(got.header("X-Empty"), "");
    // Our headers keep their order.
    std::vector<std::string> ours;
    for (const auto& h : got.headers)
      if (h.name == "Authorization" || h.name == "X-Second" || h.name == "X-Empty") ours.push_back(h.name);
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Second", "X-Empty"}));
    // No form type or 100-continue wait is slipped in.
    EXPECT_FALSE(got.has_header("Content-Type"));
    EXPECT_FALSE(got.has_header("Expect"));
  }
}

TEST(Http, LargeBodyIsSentWholeWithoutExpectAndWithTheCallersContentType) {
  TestServer server([](const Received& req) { return Answer{response(200, {}, std::to_string(req.body.size()))}; });
  Request req;
  req.method = Method::Put;
  req.url = server.url("/upload");
  req.headers = {{"Content-Type", "image/png"}};
  req.shared_body = std::make_shared<const std::string>(3 * 1024 * 1024, 'x');
  req.body = "ignored";
  auto r = request(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, std::to_string(3 * 1024 * 1024));
  auto got = server.requests().back();
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  EXPECT_FALSE(got.has_header("Expect"));
}

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
  TestServer server([](const Received& req) {
    if (req.target == "/old") return Answer{response(302, {{"Location", "/new"}}, "moved")};
    return Answer{response(200, {}, "new place")};
  });
  auto r = request(get(server.url("/old")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/new");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);

  Request follow = get(server.url("/old"));
  follow.follow_redirects = true;
  r = request(follow);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "new place");
  EXPECT_EQ(r->effective_url, server.url("/new"));
  EXPECT_EQ(r->header("Location"), std::nullopt);
}

// Each failure says where the request failed and, once the head of the
// answer was in, which status survived the lost body.
TEST(Http, TransportFailuresAreClassified) {
  SilentListener silent;
  const ClosedPort closed;
  const std::map<std::string, Answer> answers = {
      // Far beyond the request's limits: only a limit ends the wait.
      {"/slow", Answer{response(200, {}, "late"), 30000ms}},
      {"/hangup", Answer{"", 0ms, true}},
      {"/short", Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little", 0ms, false, false}},
      {"/short-404", Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nno such", 0ms, false, false}},
      {"/chunked-500",
       Answer{"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbroke\r\n", 0ms, false, false}},
      // The connection stays open: the rest of the body never comes.
      {"/stalled-503", Answer{"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nbusy"}},
      {"/head-cut-in-name", Answer{"HTTP/1.1 200 OK\r\nContent-Ty", 0ms, false, false}},
      {"/head-cut-after-status", Answer{"HTTP/1.1 200 OK\r\n", 0ms, false, false}},
      {"/head-cut-after-header", Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0ms, false, false}},
      {"/head-cut-in-status", Answer{"HTTP/1.1 20", 0ms, false, false}},
      {"/head-cut-404", Answer{"HTTP/1.1 404 Not Found\r\nX-A: 1\r\n", 0ms, false, false}},
      {"/garbage", Answer{"SPDY/9 what\r\n\r\n", 0ms, false, false}},
  };
  TestServer server([&](const Received& req) {
    const auto it = answers.find(req.target);
    return it != answers.end() ? it->second : Answer{response(200, {}, "ok")};
  });
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    int status = 0;  // kept from a head that arrived whole
    bool while_connecting = false;
  };
  const std::vector<Case> cases = {
      {"nothing listening", closed.url("http"), ErrorKind::Connect},
      {"answer too slow", server.url("/slow"), ErrorKind::Timeout},
      {"TLS handshake never answered", silent.url("https"), ErrorKind::Timeout, 0, true},
      {"closed without answering", server.url("/hangup"), ErrorKind::Receive},
      {"truncated body", server.url("/short"), ErrorKind::Receive, 200},
      {"truncated error body", server.url("/short-404"), ErrorKind::Receive, 404},
      {"truncated chunked error body", server.url("/chunked-500"), ErrorKind::Receive, 500},
      {"error body stalls", server.url("/stalled-503"), ErrorKind::Timeout, 503},
      {"head cut in a header name", server.url("/head-cut-in-name"), ErrorKind::Receive},
      {"head cut after the status line", server.url("/head-cut-after-status"), ErrorKind::Receive},
      {"head cut after a header", server.url("/head-cut-after-header"), ErrorKind::Receive},
      {"head cut in the status line", server.url("/head-cut-in-status"), ErrorKind::Receive},
      {"error head cut off", server.url("/head-cut-404"), ErrorKind::Receive},
      {"not HTTP", server.url("/garbage"), ErrorKind::Receive},
      {"not a URL", "not a url", ErrorKind::InvalidUrl},
      {"empty URL", "", ErrorKind::InvalidUrl},
      {"other scheme", "ftp://127.0.0.1/file", ErrorKind::InvalidUrl},
      {"space in host", "http://exa mple.com/", ErrorKind::InvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(c.url);
    req.timeout = 300ms;
    req.connect_timeout = 200ms;
    const auto start = Clock::now();
    auto r = request(req);
    ASSERT_FALSE(r.has_value()) << "status " << r->status << " body \"" << r->body << "\"";
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_EQ(r.error().status, c.status) << r.error().message();
    if (c.kind == ErrorKind::Timeout) {
      EXPECT_EQ(r.error().while_connecting, c.while_connecting);
      // Not before its limit; how long after depends on the machine's load.
      EXPECT_GE(Clock::now() - start, c.while_connecting ? *req.connect_timeout : *req.timeout);
    }
    EXPECT_FALSE(r.error().message().empty());
    if (std::getenv("VORN_PRINT_ERRORS")) std::printf("%s\n", r.error().message().c_str());
  }
}

// A held secret in any form in a request's URL, a header or its body stops
// the request before anything is sent, unless the request names it as
// allowed; the message names where it stood.
TEST(Http, ARequestThatCarriesAHeldSecretIsNotSent) {
  held::forget_held();
  const std::string api_key = "e2b_53ae1fed82754c17ad8077fbc8bcdd90";
  const held::SecretId id = held::hold_credential(api_key);
  TestServer server([](const Received&) { return Answer{response(200, {}, "ok")}; });
  const std::string b64 = "ZTJiXzUzYWUxZmVkODI3NTRjMTdhZDgwNzdmYmM4YmNkZDkw";
  struct Case {
    const char* name;
    Request request;
    std::string where;
  };
  Request in_body = get(server.url("/query"));
  in_body.method = Method::Post;
  in_body.body = R"([{"authors":[")" + b64 + R"("],"kinds":[48106]}])";
  Request in_header = get(server.url("/"));
  in_header.headers = {{"X-API-Key", api_key}};
  const Case cases[] = {
      {"its Base64 in a filter", in_body, "body"},
      {"in a header", in_header, "\"X-API-Key\" header"},
      {"in the URL's path", get(server.url("/repos/" + b64 + ".git")), "URL"},
  };
  for (const Case& c : cases) {
    auto r = request(c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(
        r.error().message().find("the request's " + c.where + " holds one of this run's secrets; nothing was sent"),
        std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(api_key), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
  // Its own service's header names it.
  in_header.allowed_secrets = {id};
  EXPECT_TRUE(request(in_header).has_value());
  EXPECT_EQ(server.requests().size(), 1u);
  held::forget_held();
}

TEST(Http, ErrorMessagesHideCredentials) {
  const ClosedPort closed;
  const auto port = std::to_string(closed.port());
  Request req = get("http://user:hunter2@127.0.0.1:" + port + "/p?token=sekret#frag");
  req.headers = {{"Authorization", "Bearer sekret-token"}};
  auto r = request(req);
  ASSERT_FALSE(r.has_value());
  const std::string m = r.error().message();
  EXPECT_EQ(r.error().url, "http://127.0.0.1:" + port + "/p");
  EXPECT_NE(m.find("could not connect to http://127.0.0.1:" + port + "/p"), std::string::npos) << m;
  for (const char* secret : {"hunter2", "sekret", "frag"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;

  // A header value that would split the request is refused before sending,
  // and the value stays out of the message.
  TestServer server([](const Received&) { return Answer{response(200, {}, "")}; });
  req = get(server.url("/"));
  req.headers = {{"Authorization", "Bearer sekret\r\nX-Injected: 1"}};
  r = request(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message().find("sekret"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("Authorization"), std::string::npos) << r.error().message();
  req.headers = {{"Bad Name", "v"}};
  r = request(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_TRUE(server.requests().empty());

  // An unparseable URL is shown without its query and fragment, and not at
  // all when it has user information.
  struct Unparsed {
    std::string url;
    std::string shown;
  };
  for (const auto& c : std::vector<Unparsed>{
           {"http://us er:hunter2@x/", "(URL with user information)"},
           {"http://exa mple.com/?token=s3cr3t", "\"http://exa mple.com/\""},
           {"http://exa mple.com/p#s3cr3t", "\"http://exa mple.com/p\""},
           {"http://exa mple.com/?mail=a@s3cr3t", "\"http://exa mple.com/\""},
       }) {
    SCOPED_TRACE(c.url);
    r = request(get(c.url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl);
    EXPECT_EQ(r.error().url, c.shown);
    for (const char* secret : {"hunter2", "s3cr3t"}) {
      EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    }
  }
}

TEST(Http, BodyLimit) {
  const std::string body(1000, 'b');
  TestServer server([&](const Received& req) {
    if (req.target == "/chunked") {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 10; ++i) raw += "64\r\n" + std::string(100, 'c') + "\r\n";
      return Answer{raw + "0\r\n\r\n"};
    }
    if (req.target == "/error") return Answer{response(503, {}, body)};
    if (req.target == "/huge") return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"};
    return Answer{response(200, {}, body)};
  });
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<std::uint64_t> error_limit;
    std::uint64_t refused_at = 0;  // the limit that refused it; 0 when it passes
    int status = 0;                // of a refused answer
  };
  for (const auto& c : std::vector<Case>{{"/sized", 1000, {}},
                                         {"/sized", 999, {}, 999, 200},
                                         {"/sized", 1000, 10},
                                         {"/chunked", 1000, {}},
                                         {"/chunked", 999, {}, 999, 200},
                                         {"/chunked", 0, {}, 0, 200},
                                         {"/error", 999, {}, 999, 503},
                                         {"/error", 10, 1000},
                                         {"/error", 5000, 999, 999, 503},
                                         {"/huge", 1u << 30, {}, 1u << 30, 200}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit) + " " + std::to_string(c.error_limit.value_or(0)));
    Request req = get(server.url(c.path));
    req.max_body_bytes = c.limit;
    req.max_error_body_bytes = c.error_limit;
    auto r = request(req);
    const bool refused = c.status != 0;
    if (!refused) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body.size(), 1000u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(r.error().limit, c.refused_at);
      EXPECT_EQ(r.error().status, c.status);
      // Only a declared length is reported as one.
      EXPECT_EQ(r.error().declared_length, c.path == "/chunked"
                                               ? std::nullopt
                                               : std::optional<std::uint64_t>(c.path == "/huge" ? UINT64_MAX : 1000));
      EXPECT_NE(r.error().message().find("exceeds the limit of " + std::to_string(c.refused_at) + " bytes"),
                std::string::npos)
          << r.error().message();
    }
  }
  // Without a declared length the bytes are counted; HEAD, 204 and 304
  // answers declare a length they do not send.
  Request head = get(server.url("/sized"));
  head.method = Method::Head;
  head.max_body_bytes = 10;
  auto r = request(head);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// A body that never ends stops at the limit: the client holds no more than
// the limit, and the server cannot push much past it before the connection
// is dropped.
TEST(Http, EndlessBodyStopsAtTheLimit) {
  constexpr std::uint64_t kLimit = 4u << 20;
  TestServer server([](const Received&) {
    Answer a{testing::endless_chunked_head()};
    a.repeat = testing::endless_chunk(64 * 1024);
    a.repeat_limit = 1u << 30;
    return a;
  });
  for (const bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "streamed" : "buffered");
    const std::uint64_t before = server.repeated_bytes();
    std::uint64_t seen = 0;
    Request req = get(server.url("/stream"));
    req.max_body_bytes = kLimit;
    if (sink) {
      req.body_sink = [&](const Response&, std::string_view chunk) {
        seen += chunk.size();
        return true;
      };
    }
    auto r = request(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(r.error().status, 200);
    EXPECT_LE(seen, kLimit);
    // Socket buffers on both sides hold a few megabytes at most.
    EXPECT_LT(server.repeated_bytes() - before, kLimit + (32u << 20));
  }
}

// An answer past the limit, however its body is framed, holds no more than
// the limit while it is read: a body that grew by doubling held close to
// three times the limit at its last step, its old copy beside the new.
TEST(Http, AnAnswerPastItsLimitTakesNoMoreMemoryThanTheLimit) {
  if (!testing::HeapWatch::available()) GTEST_SKIP() << "counts heap bytes in sanitizer builds only";
  constexpr std::uint64_t kLimit = 64u << 20;
  constexpr std::uint64_t kSent = 100'000'000;
  const std::string block(64 * 1024, 'x');
  struct Case {
    std::string name;
    ScriptedAnswer answer;
  };
  const std::vector<Case> cases = {
      {"chunked", {testing::endless_chunked_head(), 0ms, false, true, testing::endless_chunk(block.size()), kSent}},
      {"until the close", {"HTTP/1.1 200 OK\r\n\r\n", 0ms, false, false, block, kSent}},
      {"a declared length",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSent) + "\r\n\r\n", 0ms, false, true, block, kSent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Received&) { return c.answer; });
    Client client;
    Request req = get(server.url("/query"));
    req.max_body_bytes = kLimit;
    testing::HeapWatch heap;
    auto r = client.send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(r.error().limit, kLimit);
    // The limit, and room for the reads.
    EXPECT_LT(heap.peak(), static_cast<std::int64_t>(kLimit + (4u << 20)));
  }
}

TEST(Http, BodySinkStreamsAndCanStop) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  TestServer server([&](const Received&) { return Answer{response(200, {{"X-Kind", "blob"}}, big)}; });

  std::string streamed;
  int status_seen = 0;
  std::string kind_seen;
  Request req = get(server.url("/blob"));
  req.body_sink = [&](const Response& head, std::string_view chunk) {
    status_seen = head.status;
    kind_seen = std::string(head.header("x-kind").value_or(""));
    streamed.append(chunk);
    return true;
  };
  auto r = request(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(kind_seen, "blob");

  size_t calls = 0;
  req.body_sink = [&](const Response&, std::string_view) { return ++calls < 2; };
  r = request(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(calls, 2u);

  // The limit applies to streamed bodies too.
  req.body_sink = [&](const Response&, std::string_view) { return true; };
  req.max_body_bytes = 1000;
  r = request(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
}

// A caller that gives up stops the transfer while it waits on a silent
// peer, long before the request's own time limit; one that never asks gets
// its answer.
TEST(Http, StopWhenEndsATransferThatWaitsOnThePeer) {
  TestServer server([&](const Received& req) {
    return req.target == "/slow" ? Answer{response(200, {}, "late"), 30000ms} : Answer{response(200, {}, "ok")};
  });
  SilentListener silent;
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"waiting for the answer", server.url("/slow")},
      {"waiting for the TLS handshake", silent.url("https")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> given_up = false;
    std::thread giver([&] {
      std::this_thread::sleep_for(300ms);
      given_up = true;
    });
    Request req = get(c.url);
    req.timeout = 20s;
    req.connect_timeout = 20s;
    req.stop_when = [&] { return given_up.load(); };
    auto r = request(req);
    giver.join();
    // The caller's giving up ended it, not a limit (that would be a
    // time-out): no bound on the machine's speed is needed to tell.
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_EQ(r.error().kind, ErrorKind::Aborted) << r.error().message();
  }

  Request quick = get(server.url("/quick"));
  quick.stop_when = [] { return false; };
  auto answered = request(quick);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->body, "ok");
}

TEST(Http, ClientReusesConnectionsAndServesThreads) {
  TestServer server([](const Received& req) { return Answer{response(200, {}, req.target)}; });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(get(server.url("/" + std::to_string(i))));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "/" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);

  // Copies share the pool; concurrent requests each get a handle.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = client, &server, &ok, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = copy.send(get(server.url(path)));
        if (r && r->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 20);
  EXPECT_LE(server.connections(), 5);

  // The free function does not keep connections.
  const int before = server.connections();
  ASSERT_TRUE(request(get(server.url("/a"))).has_value());
  ASSERT_TRUE(request(get(server.url("/b"))).has_value());
  EXPECT_EQ(server.connections(), before + 2);
}

// One client sends to more URLs than it keeps parsed, on two servers, and
// reads answers from a few bytes to many reads long: each answer is the
// one its URL asked for, whole.
TEST(Http, ManyUrlsAndLongAnswersOnOneClient) {
  const auto answer_for = [](const std::string& tag, const Received& req) {
    const std::size_t size = std::stoul(req.target.substr(req.target.rfind('/') + 1));
    std::string body = tag + req.target;
    body.resize(size, static_cast<char>('a' + size % 26));
    return Answer{response(200, {}, body)};
  };
  TestServer one([&](const Received& req) { return answer_for("one", req); });
  TestServer two([&](const Received& req) { return answer_for("two", req); });
  Client client;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : {20u, 4096u, 4097u, 70000u, 300000u, 30u}) {
      for (int path = 0; path < 6; ++path) {
        for (TestServer* server : {&one, &two}) {
          const std::string target = "/p" + std::to_string(path) + "/" + std::to_string(size);
          auto r = client.send(get(server->url(target)));
          ASSERT_TRUE(r.has_value()) << target << ": " << r.error().message();
          const std::string tag = server == &one ? "one" : "two";
          ASSERT_EQ(r->body.size(), size) << target;
          EXPECT_TRUE(r->body.starts_with(tag + target)) << target;
          EXPECT_EQ(r->body.back(), static_cast<char>('a' + size % 26)) << target;
        }
      }
    }
  }
}

// The second request goes out on the first one's kept connection, which the
// server then closes without an answer. curl sends it again on a new
// connection unless the client says not to.
TEST(Http, AResendOnAClosedKeptConnectionIsTheCallersChoice) {
  for (const bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "curl resends" : "no resend");
    std::atomic<int> seen{0};
    TestServer server([&seen](const Received& req) {
      if (++seen == 2) return Answer{"", {}, true};
      return Answer{response(200, {}, req.target)};
    });
    ClientOptions options;
    options.resend_on_closed_connection = resend;
    Client client(options);
    ASSERT_TRUE(client.send(get(server.url("/first"))).has_value());
    Request post = get(server.url("/second"));
    post.method = Method::Post;
    post.body = "{}";
    auto r = client.send(post);
    if (resend) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "/second");
      EXPECT_EQ(server.requests().size(), 3u);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Receive) << r.error().message();
    EXPECT_EQ(r.error().status, 0);
    EXPECT_NE(r.error().message().find("the connection closed without an answer"), std::string::npos)
        << r.error().message();
    // It went out once, on the kept connection (curl may have opened the
    // next one before it was told not to send on it).
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].connection, 1);
    // The client goes on with a new connection.
    auto next = client.send(get(server.url("/third")));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "/third");
    EXPECT_GT(server.requests().back().connection, 1);
  }
}

TEST(Http, ClientDefaultsAndRequestOverrides) {
  TestServer server([](const Received& req) {
    if (req.target == "/slow") return Answer{response(200, {}, "late"), 400ms};
    return Answer{response(200, {}, req.has_header("User-Agent") ? req.header("User-Agent") : "none")};
  });
  ClientOptions opts;
  opts.timeout = 100ms;
  opts.user_agent = "vorn-test/1";
  Client client(opts);
  auto r = client.send(get(server.url("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_FALSE(r.error().while_connecting);

  Request longer = get(server.url("/slow"));
  longer.timeout = 5s;
  r = client.send(longer);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "late");

  r = client.send(get(server.url("/ua")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "vorn-test/1");
  Request own = get(server.url("/ua"));
  own.headers = {{"User-Agent", "mine"}};
  r = client.send(own);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "mine");
}

// Answers without a length end where the server closes the connection; an
// HTTP/1.0 answer says so in its version.
TEST(Http, BodiesThatEndAtClose) {
  struct Case {
    std::string name;
    std::string raw;
    int http_version;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without a length", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end", 11},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nuntil the end", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Received&) { return Answer{c.raw, 0ms, false, false}; });
    Client client;
    for (int i = 0; i < 2; ++i) {
      auto r = client.send(get(server.url("/")));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->http_version, c.http_version);
      EXPECT_EQ(r->headers, (Headers{{"X-A", "1"}}));
      EXPECT_EQ(r->body, "until the end");
    }
    // Such a connection is never reused.
    EXPECT_EQ(server.connections(), 2);
  }
}

// How a followed redirect goes on: 301, 302 and 303 drop the body and turn
// POST into GET, while another method keeps its name (as curl does with a
// custom method); 307 and 308 send it all again. The caller's credentials go
// only to the host they were given for, and the number followed is bounded.
TEST(Http, FollowedRedirects) {
  TestServer server([](const Received& req) {
    const std::string& t = req.target;
    if (t.starts_with("/to/")) return Answer{response(std::stoi(t.substr(4)), {{"Location", "../done"}}, "skipped")};
    if (t == "/away") {
      return Answer{response(302, {{"Location", "http://localhost:" + req.header("Host").substr(10) + "/done"}}, "")};
    }
    if (t.starts_with("/loop")) return Answer{response(302, {{"Location", "/loop" + std::to_string(t.size())}}, "")};
    return Answer{response(200, {}, req.method + " " + req.body + " " + req.header("Authorization"))};
  });
  struct Case {
    std::string path;
    Method method;
    std::string body;  // of the final answer: method, body and Authorization as received
  };
  const std::vector<Case> cases = {
      {"/to/301", Method::Post, "GET  Bearer a"},
      {"/to/302", Method::Post, "GET  Bearer a"},
      {"/to/303", Method::Put, "PUT  Bearer a"},
      {"/to/307", Method::Post, "POST {} Bearer a"},
      {"/to/308", Method::Put, "PUT {} Bearer a"},
      {"/to/302", Method::Put, "PUT  Bearer a"},
      {"/away", Method::Get, "GET  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(method_name(c.method)));
    Request req = get(server.url(c.path));
    req.method = c.method;
    req.body = c.method == Method::Get ? "" : "{}";
    req.headers = {{"Authorization", "Bearer a"}};
    req.follow_redirects = true;
    // The bodies of the redirects are skipped: they do not count.
    req.max_body_bytes = 100;
    req.max_error_body_bytes = 3;
    auto r = request(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_TRUE(r->effective_url.ends_with("/done")) << r->effective_url;
  }
  Request loop = get(server.url("/loop"));
  loop.follow_redirects = true;
  auto r = request(loop);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().message();
}

// Requests from several threads, one after another, go out on the one
// connection the client keeps; at most max_idle_handles stay open.
TEST(Http, KeptConnectionsServeEveryThread) {
  TestServer server([](const Received& req) { return Answer{response(200, {}, req.target)}; });
  Client client;
  for (int t = 0; t < 3; ++t) {
    std::thread([&client, &server, t] {
      auto r = client.send(get(server.url("/" + std::to_string(t))));
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }).join();
  }
  EXPECT_EQ(server.connections(), 1);

  ClientOptions one;
  one.max_idle_handles = 1;
  Client small(one);
  std::atomic<bool> hold{true};
  TestServer slow([&](const Received& req) {
    if (req.target == "/held") {
      while (hold) std::this_thread::sleep_for(5ms);
    }
    return Answer{response(200, {}, "ok")};
  });
  std::thread held([&] { ASSERT_TRUE(small.send(get(slow.url("/held"))).has_value()); });
  while (slow.connections() < 1) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(small.send(get(slow.url("/a"))).has_value());  // a second connection, kept
  hold = false;
  held.join();  // the first one comes back too, beyond the bound
  ASSERT_TRUE(small.send(get(slow.url("/b"))).has_value());
  ASSERT_TRUE(small.send(get(slow.url("/c"))).has_value());
  EXPECT_EQ(slow.connections(), 2) << "one idle connection kept and reused";
}

// A server that closes a kept connection while it is idle: the next request
// takes a new one, even when the client may not send a request twice.
TEST(Http, AConnectionClosedWhileIdleIsNotReused) {
  for (const bool resend : {true, false}) {
    SCOPED_TRACE(resend ? "resend" : "no resend");
    TestServer server([](const Received& req) { return Answer{response(200, {}, req.target), 0ms, false, false}; });
    ClientOptions options;
    options.resend_on_closed_connection = resend;
    Client client(options);
    ASSERT_TRUE(client.send(get(server.url("/first"))).has_value());
    // The server's close reaches the client.
    std::this_thread::sleep_for(100ms);
    auto r = client.send(get(server.url("/second")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "/second");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2);
  }
}

// A fixed resolution reaches a server on 127.0.0.1 under a name; the Host
// header carries the name.
TEST(Http, ResolveOverridesTheNameLookup) {
  TestServer server([](const Received& req) { return Answer{response(200, {}, req.header("Host"))}; });
  const std::string port = std::to_string(server.port());
  ClientOptions opts;
  opts.resolve = {"other.invalid:1:127.0.0.2", "api.vorn.invalid:" + port + ":127.0.0.1"};
  auto r = Client(opts).send(get("http://api.vorn.invalid:" + port + "/x"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "api.vorn.invalid:" + port);
  // Only for the port named.
  opts.resolve = {"api.vorn.invalid:1:127.0.0.1"};
  r = Client(opts).send(get("http://api.vorn.invalid:" + port + "/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message();
}

// The connect limit bounds TCP and TLS; the total limit bounds the whole
// call. Which one passed, and in which phase, is reported.
TEST(Http, TimeLimitsWhileConnectingAndAfter) {
  SilentListener silent;
  TestServer server([](const Received&) { return Answer{response(200, {}, "late"), 30000ms}; });
  // The limit that should pass is 200 ms, the other one (or curl's own
  // connect limit of 300 s) a hundred times that: the call's length says
  // which one ended it, with room for any load short of a stalled machine.
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds timeout;
    bool while_connecting;
  };
  const std::vector<Case> cases = {
      {"connect limit passes in the TLS handshake", silent.url("https"), 200ms, 20s, true},
      {"total limit passes in the TLS handshake", silent.url("https"), 20s, 200ms, true},
      {"no connect limit of our own: the total one", silent.url("https"), 0ms, 200ms, true},
      {"total limit passes waiting for the answer", server.url("/"), 20s, 200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(c.url);
    req.connect_timeout = c.connect_timeout;
    req.timeout = c.timeout;
    const auto start = Clock::now();
    auto r = request(req);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message();
    EXPECT_EQ(r.error().while_connecting, c.while_connecting) << r.error().message();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 20s);
  }
}

// http goes through http_proxy (lower case only, as curl reads it) with the
// whole URL as the request target.
TEST(Http, PlainHttpGoesThroughHttpProxy) {
  TestServer proxy(
      [](const Received& req) { return Answer{response(200, {}, req.target + " " + req.header("Host"))}; });
  const ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  struct Case {
    std::string name;
    const char* lower;
    const char* upper;
    const char* no_proxy;
    bool proxied;
    std::string host = "api.vorn.invalid";
  };
  const std::vector<Case> cases = {
      {"http_proxy", "proxy", nullptr, nullptr, true},
      {"HTTP_PROXY is not read", nullptr, "proxy", nullptr, false},
      {"NO_PROXY names the host", "proxy", nullptr, ".vorn.invalid", false},
      {"NO_PROXY holds the address's network", "proxy", nullptr, "10.0.0.0/8, 127.0.0.0/8", false, "127.0.0.1"},
      {"NO_PROXY holds other networks", "proxy", nullptr, "10.0.0.0/8,127.0.0.2", true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    testing::EnvVar lower("http_proxy", c.lower ? proxy_url.c_str() : nullptr);
    testing::EnvVar upper("HTTP_PROXY", c.upper ? proxy_url.c_str() : nullptr);
    testing::EnvVar all_lower("all_proxy", nullptr);
    testing::EnvVar all_upper("ALL_PROXY", nullptr);
    testing::EnvVar no_upper("NO_PROXY", c.no_proxy);
    testing::EnvVar no_lower("no_proxy", nullptr);
    // Reached directly, the name leads to a port where nothing listens.
    const std::string authority = c.host + ":" + port;
    ClientOptions opts;
    opts.resolve = {authority + ":127.0.0.1"};
    auto r = Client(opts).send(get("http://" + authority + "/p?q=1"));
    if (c.proxied) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "http://" + authority + "/p?q=1 " + authority);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message();
    }
  }
}

// A proxy that refuses the tunnel fails the answer (as curl reports it),
// with no status of the server's; it got the credentials of the proxy
// setting, which no message shows.
TEST(Http, AProxyThatRefusesTheTunnel) {
  TestServer proxy([](const Received&) { return Answer{response(407, {{"Proxy-Authenticate", "Basic"}}, "no")}; });
  const std::string setting = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  testing::EnvVar lower("https_proxy", setting);
  testing::EnvVar upper("HTTPS_PROXY", nullptr);
  testing::EnvVar no_upper("NO_PROXY", nullptr);
  testing::EnvVar no_lower("no_proxy", nullptr);
  auto r = request(get("https://api.vorn.invalid/x"));
  ASSERT_FALSE(r.has_value()) << r->status;
  EXPECT_EQ(r.error().kind, ErrorKind::Receive) << r.error().message();
  EXPECT_EQ(r.error().status, 0) << "the proxy's answer is not the server's";
  for (const char* secret : {"p@ss", "p%40ss", "dXNlcjpwQHNz"}) {
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  const Received got = proxy.requests()[0];
  EXPECT_EQ(got.method, "CONNECT");
  EXPECT_EQ(got.target, "api.vorn.invalid:443");
  EXPECT_EQ(got.header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");
}

#if !VORN_HTTP_CURL
// A proxy setting this client cannot use fails the request before anything
// is sent, as no failure to connect (which a retry might get past): a
// retry meets the same setting. The message names why, not the setting,
// which may hold a password.
TEST(Http, AProxySettingThatCannotBeUsedFailsTheRequest) {
  TestServer server([](const Received&) { return Answer{response(200, {}, "reached")}; });
  const struct {
    const char* setting;
    std::string detail;
  } cases[] = {
      {"socks5://user:s3cret@127.0.0.1:1080", "proxy scheme socks5 is not supported (only http)"},
      {"HTTPS://127.0.0.1:3128", "proxy scheme HTTPS is not supported (only http)"},
      {"http://user:s3cret@", "the proxy setting is not a URL"},
  };
  testing::EnvVar upper("HTTP_PROXY", nullptr);
  testing::EnvVar all_lower("all_proxy", nullptr);
  testing::EnvVar all_upper("ALL_PROXY", nullptr);
  testing::EnvVar no_upper("NO_PROXY", nullptr);
  testing::EnvVar no_lower("no_proxy", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    testing::EnvVar lower("http_proxy", c.setting);
    const std::string url = "http://api.vorn.invalid:" + std::to_string(server.port()) + "/x";
    ClientOptions opts;
    opts.resolve = {"api.vorn.invalid:" + std::to_string(server.port()) + ":127.0.0.1"};
    auto r = Client(opts).send(get(url));
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().message();
    EXPECT_EQ(r.error().message(), "request to " + url + " failed: " + c.detail);
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}
#endif

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new testing::TestCert;
    testing::make_self_signed(*cert_, {"localhost"}, {});
    ctx_ = testing::make_server_ctx(*cert_);
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(ctx_);
    delete cert_;
  }
  static testing::TestCert* cert_;
  static SSL_CTX* ctx_;
};
testing::TestCert* HttpTls::cert_ = nullptr;
SSL_CTX* HttpTls::ctx_ = nullptr;

TEST_F(HttpTls, UntrustedCertificateFailsAndACaFileMakesItPass) {
  TestServer server([](const Received&) { return Answer{response(200, {}, "secure")}; }, ctx_);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

  auto r = request(get(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Connect);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();

  ClientOptions opts;
  opts.ca_file = cert_->cert_file;
  Client trusted(opts);
  r = trusted.send(get(url));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "secure");

  // The certificate names localhost only: the IP address does not match.
  r = trusted.send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Connect);
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

// The names clients sent as SNI, in order ("" for none).
std::mutex sni_mutex;
std::vector<std::string> sni_seen;

int record_sni(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard lock(sni_mutex);
  sni_seen.emplace_back(name != nullptr ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

TEST_F(HttpTls, ATlsServerNameIsCheckedAndSentInPlaceOfTheHost) {
  SSL_CTX* ctx = testing::make_server_ctx(*cert_);
  SSL_CTX_set_tlsext_servername_callback(ctx, record_sni);
  {
    // A repeated run starts afresh.
    std::lock_guard lock(sni_mutex);
    sni_seen.clear();
  }
  {
    TestServer server([](const Received& r) { return Answer{response(200, {}, r.header("Host"))}; }, ctx);
    const std::string port = std::to_string(server.port());
    ClientOptions opts;
    opts.ca_file = cert_->cert_file;
    opts.tls_server_name = "localhost";
    auto r = Client(opts).send(get("https://127.0.0.1:" + port + "/x"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "127.0.0.1:" + port) << "the Host header keeps the URL's authority";
    {
      std::lock_guard lock(sni_mutex);
      EXPECT_EQ(sni_seen, std::vector<std::string>{"localhost"});
    }

    // The name goes as written: names compare without case, but a server
    // may route on what it receives.
    opts.tls_server_name = "LocalHost";
    r = Client(opts).send(get("https://127.0.0.1:" + port + "/x"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    {
      std::lock_guard lock(sni_mutex);
      EXPECT_EQ(sni_seen, (std::vector<std::string>{"localhost", "LocalHost"}));
    }

    // A name the certificate does not hold fails as any mismatch does, and
    // the error names the URL as given.
    opts.tls_server_name = "other.example";
    r = Client(opts).send(get("https://127.0.0.1:" + port + "/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
    EXPECT_EQ(r.error().url, "https://127.0.0.1:" + port + "/x");
    EXPECT_NE(r.error().message().find("other.example"), std::string::npos) << r.error().message();

#if !VORN_HTTP_CURL
    // A name OpenSSL cannot take as the one to check (here with a NUL in
    // it) fails before the handshake: it is never one whose chain alone
    // is verified.
    opts.tls_server_name = std::string("localhost\0.evil", 15);
    r = Client(opts).send(get("https://127.0.0.1:" + port + "/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
    EXPECT_NE(r.error().message().find("cannot verify host name"), std::string::npos) << r.error().message();
#endif
  }
  SSL_CTX_free(ctx);
}

// What the client trusts: the system store (which does not hold the test
// certificate), a CA file, PEM text in its place, or nothing at all.
TEST_F(HttpTls, TrustedCertificates) {
  TestServer server([](const Received&) { return Answer{response(200, {}, "secure")}; }, ctx_);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  struct Case {
    std::string name;
    std::string ca_file;
    std::string ca_pem;
    bool skip_verify;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"system store", "", "", false, false},
      {"CA file", cert_->cert_file, "", false, true},
      {"CA PEM", "", cert_->cert_pem, false, true},
      {"CA PEM in place of a CA file", "/nonexistent/ca.pem", cert_->cert_pem, false, true},
      {"CA PEM that is not one", "", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", false,
       false},
      {"CA file that is missing", "/nonexistent/ca.pem", "", false, false},
      {"verification off", "", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.ca_file = c.ca_file;
    opts.ca_pem = c.ca_pem;
    opts.insecure_skip_verify = c.skip_verify;
    auto r = Client(opts).send(get(url));
    if (c.passes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message();
    }
  }
}

// A server that asks for a client certificate gets the one configured.
TEST_F(HttpTls, AClientCertificateIsPresented) {
  testing::TestCert client_cert;
  testing::make_self_signed(client_cert, {"vorn-client"}, {});
  SSL_CTX* ctx = testing::make_server_ctx(*cert_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  {
    TestServer server([](const Received&) { return Answer{response(200, {}, "known")}; }, ctx);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    ClientOptions opts;
    opts.ca_file = cert_->cert_file;
    opts.client_cert_pem = client_cert.cert_pem;
    opts.client_key_pem = client_cert.key_pem;
    auto r = Client(opts).send(get(url));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "known");

    opts.client_cert_pem.clear();
    opts.client_key_pem.clear();
    r = Client(opts).send(get(url));
    EXPECT_FALSE(r.has_value()) << "a server that requires one refuses a client without";
  }
  SSL_CTX_free(ctx);
}

// Which proxy settings apply to a request: HTTPS_PROXY or https_proxy for
// https, unless NO_PROXY or no_proxy names the host (a suffix on a dot, or
// "*"), or the client does not read them.
TEST_F(HttpTls, ProxySettingsAndTheirExceptions) {
  TestServer server([](const Received&) { return Answer{response(200, {}, "secure")}; }, ctx_);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    const char* upper;  // HTTPS_PROXY: "proxy" for the test proxy
    const char* lower;  // https_proxy
    const char* no_upper;
    const char* no_lower;
    bool proxied;
    bool from_environment = true;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", "proxy", nullptr, nullptr, nullptr, true},
      {"https_proxy", nullptr, "proxy", nullptr, nullptr, true},
      {"none", nullptr, nullptr, nullptr, nullptr, false},
      {"NO_PROXY names the host", "proxy", nullptr, "example.com,localhost", nullptr, false},
      {"no_proxy names the host", "proxy", "proxy", nullptr, "localhost", false},
      {"NO_PROXY is *", "proxy", nullptr, "*", nullptr, false},
      {"NO_PROXY names another host", "proxy", nullptr, "example.com", nullptr, true},
      {"NO_PROXY ends like the host, not on a dot", "proxy", nullptr, "calhost", nullptr, true},
      {"no_proxy before NO_PROXY", "proxy", nullptr, "localhost", "example.com", true},
      {"not read", "proxy", "proxy", nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectProxy proxy;
    const std::string proxy_url = proxy.url();
    testing::EnvVar upper("HTTPS_PROXY", c.upper ? proxy_url.c_str() : nullptr);
    testing::EnvVar lower("https_proxy", c.lower ? proxy_url.c_str() : nullptr);
    testing::EnvVar all_lower("all_proxy", nullptr);
    testing::EnvVar all_upper("ALL_PROXY", c.from_environment ? nullptr : proxy_url.c_str());
    testing::EnvVar no_upper("NO_PROXY", c.no_upper);
    testing::EnvVar no_lower("no_proxy", c.no_lower);
    ClientOptions opts;
    opts.ca_file = cert_->cert_file;
    opts.proxy_from_environment = c.from_environment;
    auto r = Client(opts).send(get("https://localhost:" + port + "/"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << "the proxy's own answer is not the server's";
    EXPECT_EQ(r->body, "secure");
    EXPECT_EQ(proxy.targets().size(), c.proxied ? 1u : 0u);
  }
}

// Through HTTPS_PROXY the proxy's answer to CONNECT is not the server's: an
// answer lost after the tunnel is up fails as it does without the proxy.
TEST_F(HttpTls, AnAnswerLostBehindAProxyFailsAsWithoutIt) {
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds timeout;
  };
  Answer closed;
  closed.close_without_answer = true;
  Answer late{response(200, {}, "late")};
  late.delay = 2s;
  // The closed connection has time to be seen as closed on a loaded machine;
  // only the late answer is meant to outlast the limit.
  const Case cases[] = {{"closed without an answer", closed, 10s}, {"never answered in time", late, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const Received&) { return c.answer; }, ctx_);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    ClientOptions opts;
    opts.ca_file = cert_->cert_file;
    opts.timeout = c.timeout;
    auto direct = Client(opts).send(get(url));
    ASSERT_FALSE(direct.has_value());

    testing::ConnectProxy proxy;
    testing::EnvVar upper("HTTPS_PROXY", proxy.url());
    testing::EnvVar lower("https_proxy", proxy.url());
    testing::EnvVar no_upper("NO_PROXY", nullptr);
    testing::EnvVar no_lower("no_proxy", nullptr);
    auto proxied = Client(opts).send(get(url));
    ASSERT_FALSE(proxied.has_value());
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
    EXPECT_EQ(proxied.error().kind, direct.error().kind) << proxied.error().message();
    EXPECT_EQ(proxied.error().status, 0) << "no answer of the server's arrived";
    EXPECT_EQ(direct.error().status, 0);
  }
}

// A proxy of the options goes for every request, in place of the
// environment's settings and their exceptions.
TEST_F(HttpTls, AConfiguredProxyTakesThePlaceOfTheEnvironments) {
  TestServer server([](const Received&) { return Answer{response(200, {}, "secure")}; }, ctx_);
  const std::string authority = "localhost:" + std::to_string(server.port());
  const ClosedPort closed;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port());
  testing::EnvVar upper("HTTPS_PROXY", nowhere);
  testing::EnvVar lower("https_proxy", nowhere);
  testing::EnvVar no_upper("NO_PROXY", "localhost");
  testing::EnvVar no_lower("no_proxy", "localhost");
  struct Case {
    const char* name;
    testing::ConnectProxy::Protocol protocol;
    std::string userinfo;
    std::vector<std::string> credentials;
  };
  std::vector<Case> cases = {{"an http proxy", testing::ConnectProxy::Protocol::HttpConnect, "", {}}};
#if VORN_HTTP_CURL
  // The proxy is handed the host name, not an address of ours.
  cases.push_back({"a socks5 proxy", testing::ConnectProxy::Protocol::Socks5, "", {}});
  cases.push_back(
      {"a socks5 proxy with credentials", testing::ConnectProxy::Protocol::Socks5, "u%20v:p%40ss@", {"u v:p@ss"}});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ConnectProxy proxy(c.protocol);
    ClientOptions opts;
    opts.ca_file = cert_->cert_file;
    const std::string url = proxy.url();
    opts.proxy = url.substr(0, url.find("://") + 3) + c.userinfo + url.substr(url.find("://") + 3);
    auto r = Client(opts).send(get("https://" + authority + "/"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "secure");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{authority});
    EXPECT_EQ(proxy.credentials(), c.credentials);
  }
}

// A configured proxy that is down, or refuses, fails the request and says
// through which proxy; its credentials go to it alone and no message shows
// them; a proxy of another scheme is refused before anything is sent.
TEST(Http, AConfiguredProxyThatFailsIsNamed) {
  const ClosedPort down;
  const std::string closed = std::to_string(down.port());
  ClientOptions opts;
  opts.proxy = "http://user:p%40ss@127.0.0.1:" + closed;
  auto r = Client(opts).send(get("https://api.vorn.invalid/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message();
  EXPECT_EQ(r.error().proxy, "http://127.0.0.1:" + closed);
  EXPECT_EQ(r.error().message().find(
                "could not connect to https://api.vorn.invalid/x through the proxy http://127.0.0.1:" + closed + ": "),
            0u)
      << r.error().message();
  for (const char* secret : {"p@ss", "p%40ss", "user"}) {
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }

  TestServer refusing([](const Received&) { return Answer{response(407, {{"Proxy-Authenticate", "Basic"}}, "no")}; });
  opts.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(refusing.port());
  r = Client(opts).send(get("https://api.vorn.invalid/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0) << "the proxy's answer is not the server's";
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].target, "api.vorn.invalid:443");
  EXPECT_EQ(refusing.requests()[0].header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");

  // No port: the scheme's own (80), not curl's 1080. Nothing is meant to
  // listen there; should something answer, the port was still 80.
  TestServer plain([](const Received& req) { return Answer{response(200, {}, req.target)}; });
  opts.proxy = "http://proxy.vorn.invalid";
  opts.resolve = {"proxy.vorn.invalid:80:127.0.0.1"};
  r = Client(opts).send(get("http://api.vorn.invalid/y"));
  if (!r.has_value()) EXPECT_EQ(r.error().proxy, "http://proxy.vorn.invalid:80") << r.error().message();

  opts.resolve.clear();
  for (const char* other : {"ftp://127.0.0.1:1", "socks4://127.0.0.1:1"}) {
    opts.proxy = other;
    r = Client(opts).send(get("http://127.0.0.1:" + std::to_string(plain.port()) + "/"));
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl) << r.error().message();
  }
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace vorn::platform::http
