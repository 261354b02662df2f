#include "platform/http/http.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/http/curl_api.hpp"
#include "platform/http/test_tls.hpp"

namespace vorn::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A scripted HTTP/1.1 server on 127.0.0.1 with one thread per connection.

struct Received {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  int connection = 0;
};

struct Answer {
  std::string raw;  // the bytes to send
  std::chrono::milliseconds delay{0};
  bool close_without_answer = false;
  bool keep_alive = true;
};

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string response(int status, const Headers& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

int listen_socket(int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd, backlog) != 0) std::abort();
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

class TestServer {
 public:
  using Handler = std::function<Answer(const Received&)>;

  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls), listen_fd_(listen_socket()) {
    // OpenSSL writes to sockets the client may already have dropped.
    ::signal(SIGPIPE, SIG_IGN);
    port_ = port_of(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    stop_ = true;
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<Received> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = ++connections_;
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  // Reads some bytes; 0 at end of stream or error, -1 when nothing came in
  // time (the caller checks for a stop and retries).
  int read_some(Conn& c, char* buf, int n) {
    if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) return -1;
    }
    if (c.ssl != nullptr) {
      int r = SSL_read(c.ssl, buf, n);
      if (r > 0) return r;
      int err = SSL_get_error(c.ssl, r);
      return err == SSL_ERROR_WANT_READ ? -1 : 0;
    }
    auto r = ::recv(c.fd, buf, static_cast<size_t>(n), 0);
    return r > 0 ? static_cast<int>(r) : 0;
  }

  void write_all(Conn& c, const std::string& data) {
    if (c.ssl != nullptr) {
      SSL_write(c.ssl, data.data(), static_cast<int>(data.size()));
      return;
    }
    size_t off = 0;
    while (off < data.size()) {
      auto r = ::send(c.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return;
      off += static_cast<size_t>(r);
    }
  }

  // Waits `d` unless the server stops first.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
  }

  void serve(int fd, int index) {
    Conn c{fd, nullptr};
    if (tls_ != nullptr) {
      c.ssl = SSL_new(tls_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ::close(fd);
        return;
      }
    }
    std::string buf;
    char chunk[16384];
    while (!stop_) {
      // Head.
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        int r = read_some(c, chunk, sizeof chunk);
        if (r == 0 || stop_) goto done;
        if (r > 0) buf.append(chunk, static_cast<size_t>(r));
      }
      {
        Received req;
        req.connection = index;
        std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          auto colon = line.find(':');
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers.push_back({line.substr(0, colon), value});
          pos = e + 2;
        }
        size_t length = 0;
        if (auto cl = find_header(req.headers, "Content-Length")) length = std::stoul(std::string(*cl));
        while (buf.size() < length) {
          int r = read_some(c, chunk, sizeof chunk);
          if (r == 0 || stop_) goto done;
          if (r > 0) buf.append(chunk, static_cast<size_t>(r));
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
        }
        Answer a = handler_(req);
        if (a.delay > 0ms && !wait(a.delay)) goto done;
        if (a.close_without_answer) goto done;
        write_all(c, a.raw);
        if (!a.keep_alive) goto done;
      }
    }
  done:
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> requests_;
};

// Accepts connections and never reads or writes: a stalled TLS handshake.
class SilentServer {
 public:
  SilentServer() : fd_(listen_socket()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
      }
      for (int c : held_) ::close(c);
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_of(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A port on which nothing listens: bound, then closed.
std::uint16_t closed_port() {
  int fd = listen_socket();
  auto port = port_of(fd);
  ::close(fd);
  return port;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Taken while static objects are set up, before any test makes a request.
const bool curl_loaded_at_start = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr;

// ---------------------------------------------------------------------------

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
      {"not found body kept", response(404, {}, "no such thing"), 404, {{"Content-Length", "13"}},
       "no such thing"},
      {"folded header and trimmed value",
       "HTTP/1.1 200 OK\r\nX-Long:  first\r\n  second\r\nContent-Length: 2\r\n\r\nhi", 200,
       {{"X-Long", "first second"}, {"Content-Length", "2"}}, "hi"},
      {"chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       {{"Transfer-Encoding", "chunked"}}, "abcde"},
      {"interim 100 answer dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + response(200, {{"X-Final", "1"}}, "ok"), 200,
       {{"X-Final", "1"}, {"Content-Length", "2"}}, "ok"},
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
  TestServer server([](const Received& req) {
    return Answer{response(200, {}, req.method == "HEAD" ? "" : "echo:" + req.body)};
  });
  struct Case {
    Method method;
    std::string body;
    std::string expect_method;
  };
  const std::vector<Case> cases = {
      {Method::Get, "", "GET"},       {Method::Post, "{\"k\":1}", "POST"}, {Method::Post, "", "POST"},
      {Method::Put, "bytes", "PUT"},  {Method::Patch, "p", "PATCH"},       {Method::Delete, "", "DELETE"},
      {Method::Head, "", "HEAD"},     {Method::Options, "", "OPTIONS"},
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
    EXPECT_EQ(find_header(got.headers, "Authorization"), "Nostr abc");
    EXPECT_EQ(find_header(got.headers, "X-Empty"), "");
    // Our headers keep their order.
    std::vector<std::string> ours;
    for (const auto& h : got.headers)
      if (h.name == "Authorization" || h.name == "X-Second" || h.name == "X-Empty") ours.push_back(h.name);
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "X-Second", "X-Empty"}));
    // No form type or 100-continue wait is slipped in.
    EXPECT_EQ(find_header(got.headers, "Content-Type"), std::nullopt);
    EXPECT_EQ(find_header(got.headers, "Expect"), std::nullopt);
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
  EXPECT_EQ(find_header(got.headers, "Content-Type"), "image/png");
  EXPECT_EQ(find_header(got.headers, "Expect"), std::nullopt);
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

TEST(Http, TransportFailuresAreClassified) {
  SilentServer silent;
  TestServer server([](const Received& req) {
    if (req.target == "/slow") return Answer{response(200, {}, "late"), 5000ms};
    if (req.target == "/hangup") return Answer{"", 0ms, true};
    if (req.target == "/short")
      return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little", 0ms, false, false};
    if (req.target == "/garbage") return Answer{"SPDY/9 what\r\n\r\n", 0ms, false, false};
    return Answer{response(200, {}, "ok")};
  });
  struct Case {
    std::string name;
    std::string url;
    ErrorKind kind;
    bool while_connecting = false;
  };
  const std::vector<Case> cases = {
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", ErrorKind::Connect},
      {"answer too slow", server.url("/slow"), ErrorKind::Timeout, false},
      {"TLS handshake never answered", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
       ErrorKind::Timeout, true},
      {"closed without answering", server.url("/hangup"), ErrorKind::Receive},
      {"truncated body", server.url("/short"), ErrorKind::Receive},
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
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    if (c.kind == ErrorKind::Timeout) {
      EXPECT_EQ(r.error().while_connecting, c.while_connecting);
    }
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(r.error().message().empty());
    if (std::getenv("VORN_PRINT_ERRORS")) std::printf("%s\n", r.error().message().c_str());
  }
}

TEST(Http, ErrorMessagesHideCredentials) {
  const auto port = std::to_string(closed_port());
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

  // An unparseable URL with user information is not echoed.
  r = request(get("http://us er:hunter2@x/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl);
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
}

TEST(Http, BodyLimit) {
  const std::string body(1000, 'b');
  TestServer server([&](const Received& req) {
    if (req.target == "/chunked") {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 10; ++i) raw += "64\r\n" + std::string(100, 'c') + "\r\n";
      return Answer{raw + "0\r\n\r\n"};
    }
    return Answer{response(200, {}, body)};
  });
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"/sized", 1000, true},
                                         {"/sized", 999, false},
                                         {"/chunked", 1000, true},
                                         {"/chunked", 999, false},
                                         {"/chunked", 0, false}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    Request req = get(server.url(c.path));
    req.max_body_bytes = c.limit;
    auto r = request(req);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body.size(), 1000u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
      EXPECT_EQ(r.error().limit, c.limit);
      EXPECT_NE(r.error().message().find("exceeds the limit of " + std::to_string(c.limit) + " bytes"),
                std::string::npos)
          << r.error().message();
    }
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

TEST(Http, ClientDefaultsAndRequestOverrides) {
  TestServer server([](const Received& req) {
    if (req.target == "/slow") return Answer{response(200, {}, "late"), 400ms};
    return Answer{response(200, {}, std::string(find_header(req.headers, "User-Agent").value_or("none")))};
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

}  // namespace
}  // namespace vorn::platform::http
