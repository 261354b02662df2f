// The client on Boost.Beast's HTTP/1.1 parser, Asio sockets and OpenSSL.
// A request runs on the calling thread: each connection has an io_context
// of its own, which the thread that holds the connection drives one step at
// a time until the step is done, its time limit passes or the caller's
// stop_when says to stop. Idle connections wait in the client's pool.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/encoding/base64.hpp"
#include "platform/http/common.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ascii = vorn::platform::text::ascii;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using detail::make_error;

// curl's limits, which callers were written against: a connection given
// 300 s when the caller sets none, at most 10 redirects, and an answer's
// head of up to 300 KiB.
constexpr std::chrono::milliseconds kDefaultConnectLimit = 300s;
constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kHeadLimit = 300 * 1024;
// How often stop_when is asked while a step waits on the peer.
constexpr std::chrono::milliseconds kStopPoll = 100ms;
// A read asks for little at first and for twice as much each time it fills
// what it asked for: most answers are a few hundred bytes, and a connection
// given back drops its buffer, so a fixed large read would allocate (and
// fault in) that much on every request.
constexpr std::size_t kFirstReadSize = 4 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds limit) {
  if (limit.count() <= 0 || limit > std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return from + limit;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// ---------------------------------------------------------------------------
// Where a request goes.

struct Target {
  std::string scheme;
  std::string host;  // as the URL writes it: an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string authority;   // host and a port other than the default
  std::string path_query;  // the request target
  std::string display;     // for error messages: no user information or query
  std::string href;        // without the fragment
  bool tls() const { return scheme == "https"; }
};

vorn::Result<Target, HttpError> parse_target(const std::string& raw) {
  const auto fail = [&](std::string why) {
    return std::unexpected(make_error(ErrorKind::InvalidUrl, std::move(why), detail::describe_unparsed_url(raw)));
  };
  if (raw.empty()) return fail("empty URL");
  // The URL Standard drops or encodes white space that curl, whose reading
  // callers were written against, refuses.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return fail("white space or a control character in the URL");
  }
  auto u = vorn::platform::url::parse(raw);
  if (!u) return fail(u.error().text);
  if (u->scheme != "http" && u->scheme != "https") {
    return fail("unsupported scheme \"" + u->scheme + "\" (expected http or https)");
  }
  if (!u->host || u->host->empty()) return fail("no host");
  Target t;
  t.scheme = u->scheme;
  t.host = *u->host;
  t.port = u->port.value_or(*vorn::platform::url::default_port(u->scheme));
  t.authority = u->host_port();
  t.path_query = u->pathname() + (u->query ? "?" + *u->query : std::string());
  t.display = t.scheme + "://" + t.authority + u->pathname();
  u->fragment.reset();
  t.href = u->href();
  return t;
}

// A fixed resolution, "host:port:address[,address...]" as curl takes them
// ("+host..." the same; "-host:port" removes one, so it is skipped here).
struct Override {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

std::vector<Override> parse_overrides(const std::vector<std::string>& entries) {
  std::vector<Override> out;
  for (std::string_view e : entries) {
    if (e.starts_with('-')) continue;
    if (e.starts_with('+')) e.remove_prefix(1);
    const auto c1 = e.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : e.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    Override o;
    o.host = bare_host(e.substr(0, c1));
    const std::string port(e.substr(c1 + 1, c2 - c1 - 1));
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p == 0 || p > 65535) continue;
    o.port = static_cast<std::uint16_t>(p);
    std::string_view rest = e.substr(c2 + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string address = bare_host(rest.substr(0, comma));
      if (!address.empty()) o.addresses.push_back(std::move(address));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Proxies, read from the environment as curl reads them: http_proxy (lower
// case only) for http, https_proxy or HTTPS_PROXY for https, then
// all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists the hosts reached
// directly.

struct Proxy {
  std::string host;  // bare
  std::uint16_t port = 0;
  std::string authorization;  // the Proxy-Authorization value, or empty
  std::string display;        // scheme, host and port, for errors
};

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<unsigned char> address_bytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = a.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

// An address entry, with or without a prefix length ("10.0.0.0/8").
bool address_in(const asio::ip::address& host, std::string_view entry) {
  const auto slash = entry.find('/');
  error_code ec;
  const auto net = asio::ip::make_address(bare_host(entry.substr(0, slash)), ec);
  if (ec || net.is_v4() != host.is_v4()) return false;
  const int width = host.is_v4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string n(entry.substr(slash + 1));
    char* end = nullptr;
    bits = static_cast<int>(std::strtol(n.c_str(), &end, 10));
    if (n.empty() || *end != '\0' || bits < 0 || bits > width) return false;
  }
  const auto a = address_bytes(host);
  const auto b = address_bytes(net);
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool no_proxy_matches(std::string_view list, const std::string& host) {
  if (trim(list) == "*") return true;
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  while (!list.empty()) {
    const auto comma = list.find_first_of(", ");
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (!ec) {
      if (address_in(address, entry)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (ascii::iequals(name, entry)) return true;
    if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
        ascii::iequals(name.substr(name.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

const char* proxy_setting(const Target& t) {
  const char* value = nullptr;
  if (t.tls()) {
    value = env_value("https_proxy");
    if (value == nullptr) value = env_value("HTTPS_PROXY");
  } else {
    value = env_value("http_proxy");
  }
  if (value == nullptr) value = env_value("all_proxy");
  if (value == nullptr) value = env_value("ALL_PROXY");
  if (value == nullptr) return nullptr;
  const char* no_proxy = env_value("no_proxy");
  if (no_proxy == nullptr) no_proxy = env_value("NO_PROXY");
  if (no_proxy != nullptr && no_proxy_matches(no_proxy, bare_host(t.host))) return nullptr;
  return value;
}

// The proxy for this target, if any: the options' own (`configured`), else
// the environment's. An error names why a setting cannot be used (the
// setting itself may hold a password: it is not shown).
vorn::Result<std::optional<Proxy>, std::string> proxy_for(const Target& t, const std::string& configured) {
  const char* setting = configured.empty() ? proxy_setting(t) : configured.c_str();
  if (setting == nullptr) return std::optional<Proxy>();
  std::string text = setting;
  if (configured.empty() && text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u || u->host().empty()) return std::unexpected("the proxy setting is not a URL");
  if (!ascii::iequals(u->scheme(), "http")) {
    return std::unexpected("proxy scheme " + std::string(u->scheme()) + " is not supported (only http)");
  }
  Proxy p;
  p.host = bare_host(u->host());
  // curl's default proxy port for the environment's; the scheme's for the
  // options' own, as they promise.
  p.port = u->has_port() ? u->port_number() : configured.empty() ? 1080 : 80;
  p.display = "http://" + std::string(u->encoded_host()) + ":" + std::to_string(p.port);
  if (u->has_userinfo()) {
    const std::string credentials = std::string(u->user()) + ":" + std::string(u->password());
    p.authorization = "Basic " + vorn::platform::encoding::base64_encode(credentials);
  }
  return std::optional<Proxy>(std::move(p));
}

// ---------------------------------------------------------------------------
// Connections.

struct Connection {
  explicit Connection(std::string k) : key(std::move(k)) {}

  std::string key;
  asio::io_context io{1};
  tcp::socket socket{io};  // until TLS takes it over
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  std::size_t read_size = kFirstReadSize;

  tcp::socket& tcp_socket() { return tls ? tls->next_layer() : socket; }

  template <class F>
  void with_stream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  // An idle connection on which the peer sent something (its close, most
  // likely) can no longer carry a request.
  bool still_idle() {
    if (!tcp_socket().is_open() || buffer.size() != 0) return false;
    if (tls && SSL_pending(tls->native_handle()) > 0) return false;
    pollfd p{tcp_socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

enum class Waited { Done, TimedOut, Stopped };

// Drives the connection's io_context until `done`, the deadline or the
// caller's stop. An operation cut short is cancelled (by `cancel` when
// given, and by closing the socket) and run to its end, so its handler never
// outlives the caller's frame.
Waited wait(Connection& c, const bool& done, Clock::time_point deadline, const std::function<bool()>& stop_when,
            const std::function<void()>& cancel = {}) {
  c.io.restart();
  Waited result = Waited::Done;
  while (!done) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result = Waited::TimedOut;
      break;
    }
    if (stop_when && stop_when()) {
      result = Waited::Stopped;
      break;
    }
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::hours(1));
    if (stop_when) slice = std::min<Clock::duration>(slice, kStopPoll);
    c.io.run_one_for(slice);
    if (c.io.stopped()) c.io.restart();
  }
  if (!done) {
    error_code ignored;
    if (cancel) cancel();
    c.tcp_socket().close(ignored);
    c.io.restart();
    while (!done && c.io.run_one() > 0) {
    }
  }
  return result;
}

// How a step failed.
struct Failure {
  ErrorKind kind = ErrorKind::Other;
  std::string detail;
  // The connection closed (or was reset) before a byte of the answer.
  bool closed_unanswered = false;
};

Failure waited_failure(Waited w, std::string_view what) {
  if (w == Waited::Stopped) return Failure{ErrorKind::Aborted, "stopped by the caller"};
  return Failure{ErrorKind::Timeout, std::string(what)};
}

// The step's time and stop condition.
struct Bound {
  Clock::time_point deadline;
  const std::function<bool()>& stop_when;
  std::chrono::milliseconds limit;
};

std::string timed_out(const Bound& b, std::string_view what) {
  return std::string(what) + " timed out after " + std::to_string(b.limit.count()) + " ms";
}

// ---------------------------------------------------------------------------
// The answer.

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

// The redirects curl follows.
bool is_followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads an answer's head and body into a Response (or the body sink), with
// the request's body limits. Headers keep their names and order as sent.
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  // `request` null: an answer to CONNECT, whose body is not wanted.
  AnswerParser(const Request* request, Response& response, bool follow)
      : request_(request), response_(response), follow_(follow), discard_(request == nullptr) {
    header_limit(kHeadLimit);
    body_limit(boost::none);
    eager(true);
  }

  bool head_complete = false;
  bool too_large = false;
  bool aborted = false;
  std::optional<std::uint64_t> declared_length;
  std::uint64_t received = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, beast::string_view, int version, error_code&) override {
    response_.status = code;
    response_.http_version = version;
    response_.headers.clear();
  }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    // Trailers arrive after the body; they are not part of the header list.
    if (head_complete) return;
    response_.headers.push_back(Header{std::string(name), std::string(value)});
  }

  void on_header_impl(error_code& ec) override {
    if (response_.status < 200) return;
    head_complete = true;
    if (follow_ && is_followed(response_.status) && has_header(response_.headers, "Location")) discard_ = true;
    if (discard_) return;
    const auto limit = detail::body_limit(*request_, response_.status);
    if (!limit || !detail::body_follows(*request_, response_.status)) return;
    if (const auto length = find_header(response_.headers, "Content-Length")) {
      declared_length = detail::declared_over_limit(*length, *limit);
      if (declared_length) refuse(ec);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Room for a declared body at once instead of growing into it copy by
    // copy (a length past the limit was refused with the head); a large
    // declaration gets room as its bytes arrive.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{16} << 20;
    if (length && !discard_ && !request_->body_sink && *length <= kMaxReserve)
      response_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void refuse(error_code& ec) {
    too_large = true;
    ec = beast::http::error::body_limit;
  }

  void deliver(beast::string_view piece, error_code& ec) {
    if (discard_ || piece.empty()) return;
    received += piece.size();
    if (const auto limit = detail::body_limit(*request_, response_.status); limit && received > *limit) {
      refuse(ec);
      return;
    }
    if (request_->body_sink) {
      if (!request_->body_sink(response_, std::string_view(piece.data(), piece.size()))) {
        aborted = true;
        ec = beast::http::error::body_limit;
      }
    } else {
      response_.body.append(piece.data(), piece.size());
    }
  }

  const Request* request_;
  Response& response_;
  bool follow_;
  bool discard_;
};

// A Content-Length too large for a number: the head is whole (Beast reads
// the fields only once the blank line is in) but the parser refused it.
// The rest of the head is still in the buffer.
bool overflowing_length_in(std::string_view head) {
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.empty()) return false;
    if (ascii::istarts_with(line, "content-length:")) {
      const std::string_view value = trim(line.substr(15));
      return !value.empty() && std::all_of(value.begin(), value.end(), ascii::is_digit);
    }
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  }
  return false;
}

Failure parse_failure(Connection& c, AnswerParser& p, const Request* request, int status, error_code ec) {
  if (p.too_large) return Failure{ErrorKind::TooLarge, {}};
  if (p.aborted) return Failure{ErrorKind::Aborted, {}};
  if (ec == beast::http::error::bad_content_length && request != nullptr && status >= 200 &&
      overflowing_length_in(std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()))) {
    if (detail::body_limit(*request, status) && detail::body_follows(*request, status)) {
      p.head_complete = true;
      p.declared_length = UINT64_MAX;
      return Failure{ErrorKind::TooLarge, {}};
    }
  }
  return Failure{ErrorKind::Receive, std::string(kMalformedAnswer) + ": " + ec.message()};
}

// The end of the stream: for TLS, a close without close_notify counts as
// one, as it does for plain TCP (an answer cut short is still seen as such
// by its declared length).
bool is_end(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

std::optional<Failure> read_end(AnswerParser& p) {
  if (!p.got_some()) return Failure{ErrorKind::Receive, "the server closed the connection without answering", true};
  error_code ec;
  p.put_eof(ec);
  if (ec && !p.is_header_done()) return Failure{ErrorKind::Receive, "the answer ended inside its headers"};
  if (ec) return Failure{ErrorKind::Receive, "the connection closed before the end of the body"};
  return std::nullopt;
}

// Reads one message: what is in the buffer first, then from the peer.
std::optional<Failure> read_message(Connection& c, AnswerParser& p, const Request* request, Response& response,
                                    const Bound& b) {
  for (;;) {
    if (c.buffer.size() != 0) {
      error_code ec;
      const std::size_t used = p.put(c.buffer.data(), ec);
      if (ec && ec != beast::http::error::need_more) return parse_failure(c, p, request, response.status, ec);
      c.buffer.consume(used);
      if (p.is_done()) return std::nullopt;
      if (!ec) continue;
    }
    bool done = false;
    error_code ec;
    std::size_t n = 0;
    c.with_stream([&](auto& s) {
      s.async_read_some(c.buffer.prepare(c.read_size), [&](error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
    });
    const Waited w = wait(c, done, b.deadline, b.stop_when);
    if (w != Waited::Done) return waited_failure(w, timed_out(b, "the answer"));
    c.buffer.commit(n);
    if (n == c.read_size) c.read_size = std::min(kReadSize, c.read_size * 2);
    if (is_end(ec)) return read_end(p);
    if (ec) {
      const bool nothing = !p.got_some() && c.buffer.size() == 0;
      return Failure{ErrorKind::Receive, "reading the answer failed: " + ec.message(), nothing};
    }
  }
}

// Reads the final answer: interim (1xx) answers are dropped. With `follow`,
// the body of a redirect that will be followed is skipped.
std::optional<Failure> read_answer(Connection& c, const Request* request, bool follow, bool head_only,
                                   Response& response, const Bound& b, bool& head_complete, bool& keep_alive,
                                   std::optional<std::uint64_t>& declared) {
  for (;;) {
    AnswerParser p(request, response, follow);
    if (head_only) p.skip(true);
    auto failure = read_message(c, p, request, response, b);
    head_complete = p.head_complete;
    declared = p.declared_length;
    if (failure) return failure;
    if (response.status >= 200 || response.status == 101) {
      keep_alive = p.keep_alive();
      return std::nullopt;
    }
  }
}

// ---------------------------------------------------------------------------
// TLS.

std::string tls_failure(SSL* ssl, const error_code& ec, const std::string& name) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "TLS certificate problem: the certificate does not name " + name;
  }
  if (verify != X509_V_OK) {
    return std::string("TLS certificate problem: ") + X509_verify_cert_error_string(verify);
  }
  return "TLS handshake failed: " + ec.message();
}

// The checks of the server: its chain against the trusted certificates, its
// name (or address) against the one asked for, which goes out as SNI.
// False when the name cannot be set as the one to check: the handshake
// would then verify the chain and nothing else, so it must not start.
bool configure_tls(SSL* ssl, const std::string& name, bool skip_verify) {
  const bool address = is_address(name);
  if (!address) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (address) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

std::optional<Failure> start_tls(Connection& c, ssl::context& ctx, const std::string& name, bool skip_verify,
                                 const Bound& b) {
  c.tls.emplace(std::move(c.socket), ctx);
  SSL* ssl = c.tls->native_handle();
  if (!configure_tls(ssl, name, skip_verify)) return Failure{ErrorKind::Connect, "cannot verify host name " + name};
  bool done = false;
  error_code ec;
  c.tls->async_handshake(ssl::stream_base::client, [&](error_code e) {
    ec = e;
    done = true;
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "the TLS handshake"));
  if (ec) return Failure{ErrorKind::Connect, tls_failure(ssl, ec, name)};
  return std::nullopt;
}

// The client's TLS settings, made once on the first https request.
vorn::Result<std::shared_ptr<ssl::context>, std::string> make_tls_context(const ClientOptions& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Idle kept connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  if (!o.ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(o.ca_pem), ec);
    if (ec) return std::unexpected("cannot read the CA certificates: " + ec.message());
  } else if (!o.ca_file.empty()) {
    ctx->load_verify_file(o.ca_file, ec);
    if (ec) return std::unexpected("cannot read the CA file " + o.ca_file + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected("cannot read the system's trusted certificates: " + ec.message());
  }
  if (!o.client_cert_pem.empty()) {
    ctx->use_certificate_chain(asio::buffer(o.client_cert_pem), ec);
    if (ec) return std::unexpected("cannot use the client certificate: " + ec.message());
  }
  if (!o.client_key_pem.empty()) {
    ctx->use_private_key(asio::buffer(o.client_key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot use the client key: " + ec.message());
  }
  return ctx;
}

// ---------------------------------------------------------------------------
// Opening a connection.

// How a request reaches its server.
struct Route {
  std::optional<Proxy> proxy;
  bool tunnel() const { return proxy.has_value(); }
};

std::string pool_key(const Target& t, const std::optional<Proxy>& proxy) {
  std::string key = t.scheme + "://" + t.host + ":" + std::to_string(t.port);
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port) + " " + proxy->authorization;
  return key;
}

std::optional<Failure> resolve(Connection& c, const std::string& host, std::uint16_t port,
                               const std::vector<Override>& overrides, const Bound& b,
                               std::vector<tcp::endpoint>& out) {
  for (const auto& o : overrides) {
    if (o.port != port || !ascii::iequals(o.host, host)) continue;
    for (const auto& a : o.addresses) {
      error_code ec;
      const auto address = asio::ip::make_address(a, ec);
      if (!ec) out.emplace_back(address, port);
    }
    if (!out.empty()) return std::nullopt;
  }
  error_code ec;
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    out.emplace_back(address, port);
    return std::nullopt;
  }
  tcp::resolver resolver(c.io);
  bool done = false;
  resolver.async_resolve(host, std::to_string(port), [&](error_code e, const tcp::resolver::results_type& r) {
    ec = e;
    for (const auto& entry : r) out.push_back(entry.endpoint());
    done = true;
  });
  // A lookup already in the system's resolver still runs to its end (its
  // own time limits bound it); its answer is then dropped.
  const Waited w = wait(c, done, b.deadline, b.stop_when, [&resolver] { resolver.cancel(); });
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "resolving " + host));
  if (ec || out.empty()) {
    return Failure{ErrorKind::Connect, "could not resolve host " + host + ": " + (ec ? ec.message() : "no address")};
  }
  return std::nullopt;
}

std::optional<Failure> open_tcp(Connection& c, const std::string& host, std::uint16_t port,
                                const std::vector<Override>& overrides, const Bound& b) {
  std::vector<tcp::endpoint> endpoints;
  if (auto failure = resolve(c, host, port, overrides, b, endpoints)) return failure;
  bool done = false;
  error_code ec;
  asio::async_connect(c.socket, endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "connecting"));
  if (ec)
    return Failure{ErrorKind::Connect, "connecting to " + host + " port " + std::to_string(port) + ": " + ec.message()};
  c.socket.set_option(tcp::no_delay(true), ec);
  return std::nullopt;
}

std::optional<Failure> write_all(Connection& c, const std::vector<asio::const_buffer>& buffers, const Bound& b,
                                 ErrorKind kind) {
  bool done = false;
  error_code ec;
  c.with_stream([&](auto& s) {
    asio::async_write(s, buffers, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "sending the request"));
  if (ec) {
    const bool closed = ec == asio::error::broken_pipe || ec == asio::error::connection_reset || is_end(ec);
    return Failure{kind, "sending the request failed: " + ec.message(), closed};
  }
  return std::nullopt;
}

// The tunnel through the proxy to the target: the proxy's answer to CONNECT
// is never the server's.
std::optional<Failure> open_tunnel(Connection& c, const Target& t, const Proxy& proxy, const ClientOptions& o,
                                   const Bound& b) {
  const std::string authority = t.host + ":" + std::to_string(t.port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  if (!o.user_agent.empty()) head += "User-Agent: " + o.user_agent + "\r\n";
  head += "Proxy-Connection: Keep-Alive\r\n\r\n";
  if (auto f = write_all(c, {asio::buffer(head)}, b, ErrorKind::Connect)) return f;
  Response answer;
  bool head_complete = false;
  bool keep_alive = false;
  std::optional<std::uint64_t> declared;
  // A proxy that does not answer CONNECT with a tunnel fails the answer, as
  // curl reports it.
  if (auto f = read_answer(c, nullptr, false, true, answer, b, head_complete, keep_alive, declared)) {
    if (f->kind == ErrorKind::Receive)
      return Failure{ErrorKind::Receive, "the proxy's answer to CONNECT: " + f->detail};
    return f;
  }
  if (answer.status < 200 || answer.status > 299) {
    return Failure{ErrorKind::Receive, "the proxy refused the tunnel: " + status_text(answer.status)};
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client.

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)), overrides(parse_overrides(options.resolve)) {}

  // An idle connection for `key`, if one is still usable.
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->key != key) {
          ++it;
          continue;
        }
        std::unique_ptr<Connection> c = std::move(*it);
        it = idle.erase(it);
        if (c->still_idle()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;
  }

  void give_back(std::unique_ptr<Connection> c) {
    // An idle connection holds no read buffer.
    c->buffer.shrink_to_fit();
    c->read_size = kFirstReadSize;
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex);
      if (options.max_idle_handles == 0) return;
      if (idle.size() >= options.max_idle_handles) {
        dropped = std::move(idle.back());
        idle.pop_back();
      }
      idle.push_front(std::move(c));
    }
  }

  vorn::Result<std::shared_ptr<ssl::context>, std::string> tls_context() {
    std::call_once(tls_once, [this] {
      auto made = make_tls_context(options);
      if (made) {
        tls = std::move(*made);
      } else {
        tls_error = std::move(made.error());
      }
    });
    if (!tls) return std::unexpected(tls_error);
    return tls;
  }

  // The target of a URL, parsed once: a client sends to a few URLs over and
  // over (a relay's /query and /events).
  vorn::Result<Target, HttpError> target_of(const std::string& raw) {
    {
      std::lock_guard lock(targets_mutex);
      for (const auto& [url, target] : targets) {
        if (url == raw) return target;
      }
    }
    auto parsed = parse_target(raw);
    if (parsed) {
      std::lock_guard lock(targets_mutex);
      if (targets.size() >= kKnownTargets) targets.pop_back();
      targets.emplace_front(raw, *parsed);
    }
    return parsed;
  }

  ClientOptions options;
  std::vector<Override> overrides;
  static constexpr std::size_t kKnownTargets = 8;
  std::mutex targets_mutex;
  std::list<std::pair<std::string, Target>> targets;  // the most recently parsed first
  std::mutex mutex;
  std::list<std::unique_ptr<Connection>> idle;  // the most recently used first
  std::once_flag tls_once;
  std::shared_ptr<ssl::context> tls;
  std::string tls_error;
};

namespace {

// One request as it goes out: the caller's, or a redirect's.
struct Hop {
  Target target;
  Method method = Method::Get;
  Headers headers;
  bool send_body = false;
};

std::string request_head(const Hop& hop, const ClientOptions& o, const Route& route, std::size_t body_size) {
  const bool forward = route.proxy && !hop.target.tls();
  const std::string target =
      forward ? hop.target.scheme + "://" + hop.target.authority + hop.target.path_query : hop.target.path_query;
  std::string out = std::string(method_name(hop.method)) + " " + target + " HTTP/1.1\r\n";
  const auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(":");
    if (!value.empty()) out.append(" ").append(value);
    out.append("\r\n");
  };
  if (!has_header(hop.headers, "Host")) add("Host", hop.target.authority);
  if (forward && !route.proxy->authorization.empty() && !has_header(hop.headers, "Proxy-Authorization")) {
    add("Proxy-Authorization", route.proxy->authorization);
  }
  if (!o.user_agent.empty() && !has_header(hop.headers, "User-Agent")) add("User-Agent", o.user_agent);
  if (!has_header(hop.headers, "Accept")) add("Accept", "*/*");
  for (const auto& h : hop.headers) add(h.name, h.value);
  if (hop.send_body && !has_header(hop.headers, "Content-Length")) add("Content-Length", std::to_string(body_size));
  out += "\r\n";
  return out;
}

bool wants_close(const Headers& headers) {
  for (const auto value : find_headers(headers, "Connection")) {
    if (ascii::iequals(trim(value), "close")) return true;
  }
  return false;
}

// One request on one call: connections, resends, the answer.
class Transfer {
 public:
  Transfer(Client::Impl& impl, const Request& request)
      : impl_(impl),
        request_(request),
        start_(Clock::now()),
        total_limit_(request.timeout.value_or(impl.options.timeout)),
        deadline_(after(start_, total_limit_)) {}

  vorn::Result<Response, HttpError> run(Target first);

 private:
  vorn::Result<Response, HttpError> exchange(const Hop& hop, bool discard_body);
  std::optional<Failure> connect(Connection& c, const Target& t, const Route& route);
  std::optional<Failure> talk(Connection& c, const Hop& hop, const Route& route, bool discard_body, bool& keep);
  HttpError error(const Failure& f, const Target& t, const Route& route) const;

  Bound connect_bound() const {
    const auto limit = request_.connect_timeout.value_or(impl_.options.connect_timeout);
    const auto own = limit.count() > 0 ? limit : kDefaultConnectLimit;
    const auto deadline = std::min(deadline_, after(Clock::now(), own));
    return Bound{deadline, request_.stop_when, deadline == deadline_ ? total_limit_ : own};
  }
  Bound total_bound() const { return Bound{deadline_, request_.stop_when, total_limit_}; }

  Client::Impl& impl_;
  const Request& request_;
  Clock::time_point start_;
  std::chrono::milliseconds total_limit_;
  Clock::time_point deadline_;
  // Per exchange: the state an error reports.
  Response response_;
  bool connected_ = false;
  bool head_complete_ = false;
  std::optional<std::uint64_t> declared_;
};

HttpError Transfer::error(const Failure& f, const Target& t, const Route& route) const {
  HttpError e = make_error(f.kind, f.detail, t.display);
  if (route.proxy && !impl_.options.proxy.empty()) e.proxy = route.proxy->display;
  if (f.kind == ErrorKind::Timeout) e.while_connecting = !connected_;
  if (f.kind == ErrorKind::TooLarge) {
    e.limit = detail::body_limit(request_, response_.status).value_or(0);
    e.declared_length = declared_;
  }
  detail::keep_status_of_lost_body(e, head_complete_, response_.status);
  return e;
}

std::optional<Failure> Transfer::connect(Connection& c, const Target& t, const Route& route) {
  const Bound b = connect_bound();
  const std::string host = route.proxy ? route.proxy->host : bare_host(t.host);
  const std::uint16_t port = route.proxy ? route.proxy->port : t.port;
  if (auto f = open_tcp(c, host, port, impl_.overrides, b)) return f;
  if (!t.tls()) return std::nullopt;
  if (route.tunnel()) {
    if (auto f = open_tunnel(c, t, *route.proxy, impl_.options, b)) return f;
  }
  auto ctx = impl_.tls_context();
  if (!ctx) return Failure{ErrorKind::Connect, ctx.error()};
  const std::string& server_name = impl_.options.tls_server_name;
  const std::string name = server_name.empty() ? bare_host(t.host) : bare_host(server_name);
  return start_tls(c, **ctx, name, impl_.options.insecure_skip_verify, b);
}

std::optional<Failure> Transfer::talk(Connection& c, const Hop& hop, const Route& route, bool discard_body,
                                      bool& keep) {
  const Bound b = total_bound();
  const std::string& body = detail::request_body(request_);
  const std::string head = request_head(hop, impl_.options, route, body.size());
  std::vector<asio::const_buffer> buffers{asio::buffer(head)};
  if (hop.send_body && !body.empty()) buffers.push_back(asio::buffer(body));
  if (auto f = write_all(c, buffers, b, ErrorKind::Send)) return f;
  response_.effective_url = hop.target.href;
  bool keep_alive = false;
  auto failure = read_answer(c, &request_, discard_body, hop.method == Method::Head, response_, b, head_complete_,
                             keep_alive, declared_);
  keep = !failure && keep_alive && !wants_close(hop.headers);
  return failure;
}

vorn::Result<Response, HttpError> Transfer::exchange(const Hop& hop, bool discard_body) {
  auto proxy = proxy_for(hop.target, impl_.options.proxy);
  // A setting that cannot be used fails the request before anything is
  // sent, the same on every attempt: no connection failure to retry.
  if (!proxy) {
    const ErrorKind kind = impl_.options.proxy.empty() ? ErrorKind::Other : ErrorKind::InvalidUrl;
    return std::unexpected(make_error(kind, proxy.error(), hop.target.display));
  }
  const Route route{std::move(*proxy)};
  const std::string key = pool_key(hop.target, route.proxy);
  for (int sends = 0;;) {
    response_ = Response{};
    head_complete_ = false;
    declared_.reset();
    connected_ = false;
    std::unique_ptr<Connection> c = sends == 0 ? impl_.take_idle(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Connection>(key);
      if (auto f = connect(*c, hop.target, route)) return std::unexpected(error(*f, hop.target, route));
    }
    connected_ = true;
    ++sends;
    bool keep = false;
    auto failure = talk(*c, hop, route, discard_body, keep);
    if (!failure) {
      if (keep) impl_.give_back(std::move(c));
      return std::move(response_);
    }
    if (failure->closed_unanswered && reused) {
      if (impl_.options.resend_on_closed_connection && sends == 1) continue;
      failure = Failure{ErrorKind::Receive, std::string(detail::kClosedWithoutAnswer)};
    }
    return std::unexpected(error(*failure, hop.target, route));
  }
}

// The next hop of a followed redirect, as curl takes it: 301, 302 and 303
// drop the body and turn POST into GET, while another method keeps its name
// (curl's custom method stays); credentials of the caller's go only to the
// host they were given for.
vorn::Result<Hop, HttpError> redirected(const Hop& from, const Response& r, std::string_view location,
                                        const Target& first) {
  const auto fail = [&](ErrorKind kind, std::string why) {
    return std::unexpected(make_error(kind, std::move(why), from.target.display));
  };
  auto base = boost::urls::parse_uri(from.target.href);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return fail(ErrorKind::Other, "the redirect's Location is not a URL");
  boost::urls::url next;
  if (auto rc = boost::urls::resolve(*base, *ref, next); !rc) {
    return fail(ErrorKind::Other, "the redirect's Location is not a URL");
  }
  auto target = parse_target(std::string(next.buffer()));
  if (!target) return fail(ErrorKind::Other, "redirect to an unsupported or invalid URL");
  Hop hop{std::move(*target), from.method, from.headers, from.send_body};
  if ((r.status == 301 || r.status == 302 || r.status == 303) && hop.send_body) {
    if (hop.method == Method::Post) hop.method = Method::Get;
    hop.send_body = false;
  }
  if (hop.target.scheme != first.scheme || hop.target.host != first.host || hop.target.port != first.port) {
    std::erase_if(hop.headers, [](const Header& h) {
      return ascii::iequals(h.name, "Authorization") || ascii::iequals(h.name, "Cookie");
    });
  }
  return hop;
}

vorn::Result<Response, HttpError> Transfer::run(Target first) {
  Hop hop{first, request_.method, request_.headers, detail::sends_body(request_)};
  for (int redirects = 0;; ++redirects) {
    auto r = exchange(hop, request_.follow_redirects);
    if (!r || !request_.follow_redirects || !is_followed(r->status)) return r;
    const auto location = r->header("Location");
    if (!location) return r;
    if (redirects == kMaxRedirects) {
      return std::unexpected(make_error(
          ErrorKind::Other, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed", hop.target.display));
    }
    auto next = redirected(hop, *r, *location, first);
    if (!next) return std::unexpected(std::move(next.error()));
    hop = std::move(*next);
  }
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const ClientOptions& Client::options() const {
  static const ClientOptions defaults;
  return impl_ ? impl_->options : defaults;
}

vorn::Result<Response, HttpError> Client::send(const Request& request) const {
  std::shared_ptr<Impl> impl = impl_;
  auto target = impl ? impl->target_of(request.url) : parse_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto fail = [&](std::string why) {
    return std::unexpected(make_error(ErrorKind::Other, std::move(why), target->display));
  };
  if (auto invalid = detail::invalid_request_headers(request.headers)) return fail(std::move(*invalid));
  if (!impl) return fail("HTTP client used after being moved from");
  // Asio reports a failure to set up a socket or an io_context by throwing.
  try {
    return Transfer(*impl, request).run(std::move(*target));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Nothing to load: the sockets and OpenSSL are linked.
void preload_single_threaded() {}

}  // namespace vorn::platform::http
