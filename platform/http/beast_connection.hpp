#pragma once
// Internal to platform/http: the Beast client's connections and where a
// request goes over them (its URL, the fixed resolutions, the proxies), and
// the opening of one: TCP, a proxy's tunnel, TLS. Each connection has an
// io_context of its own, which wait() drives on the calling thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/http.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A read asks for little at first and for twice as much each time it fills
// what it asked for: most answers are a few hundred bytes, and a connection
// given back drops its buffer, so a fixed large read would allocate (and
// fault in) that much on every request.
inline constexpr std::size_t kFirstReadSize = 4 * 1024;
inline constexpr std::size_t kReadSize = 64 * 1024;

// An IPv6 host without its brackets.
std::string bare_host(std::string_view host);
std::string_view trim(std::string_view s);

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

vorn::Result<Target, HttpError> parse_target(const std::string& raw);

// A fixed resolution, "host:port:address[,address...]" as curl takes them
// ("+host..." the same; "-host:port" removes one, so it is skipped here).
struct Override {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

std::vector<Override> parse_overrides(const std::vector<std::string>& entries);

struct Proxy {
  std::string host;  // bare
  std::uint16_t port = 0;
  std::string authorization;  // the Proxy-Authorization value, or empty
  std::string display;        // scheme, host and port, for errors
};

// The proxy for this target, if any: the options' own (`configured`), else
// the environment's when `from_environment`. An error names why a setting
// cannot be used (the setting itself may hold a password: it is not shown).
vorn::Result<std::optional<Proxy>, std::string> proxy_for(const Target& t, const std::string& configured,
                                                          bool from_environment);

// How a request reaches its server.
struct Route {
  std::optional<Proxy> proxy;
  bool tunnel() const { return proxy.has_value(); }
};

// The idle connections a request may take: one server, reached one way.
std::string pool_key(const Target& t, const std::optional<Proxy>& proxy);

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
  bool still_idle();
};

enum class Waited { Done, TimedOut, Stopped };

// Drives the connection's io_context until `done`, the deadline or the
// caller's stop. An operation cut short is cancelled (by `cancel` when
// given, and by closing the socket) and run to its end, so its handler never
// outlives the caller's frame.
Waited wait(Connection& c, const bool& done, Clock::time_point deadline, const std::function<bool()>& stop_when,
            const std::function<void()>& cancel = {});

// How a step failed.
struct Failure {
  ErrorKind kind = ErrorKind::Other;
  std::string detail;
  // The connection closed (or was reset) before a byte of the answer.
  bool closed_unanswered = false;
};

Failure waited_failure(Waited w, std::string_view what);

// The step's time and stop condition.
struct Bound {
  Clock::time_point deadline;
  const std::function<bool()>& stop_when;
  std::chrono::milliseconds limit;
};

std::string timed_out(const Bound& b, std::string_view what);

// The end of the stream: for TLS, a close without close_notify counts as
// one, as it does for plain TCP (an answer cut short is still seen as such
// by its declared length).
bool is_end(const error_code& ec);

// ---------------------------------------------------------------------------
// Opening a connection.

std::optional<Failure> open_tcp(Connection& c, const std::string& host, std::uint16_t port,
                                const std::vector<Override>& overrides, const Bound& b);

// The tunnel through the proxy to the target: the proxy's answer to CONNECT
// is never the server's.
std::optional<Failure> open_tunnel(Connection& c, const Target& t, const Proxy& proxy, const ClientOptions& o,
                                   const Bound& b);

// The client's TLS settings, made once on the first https request.
vorn::Result<std::shared_ptr<ssl::context>, std::string> make_tls_context(const ClientOptions& o);

// The handshake, checking the server's chain and `name` (unless
// `skip_verify`).
std::optional<Failure> start_tls(Connection& c, ssl::context& ctx, const std::string& name, bool skip_verify,
                                 const Bound& b);

}  // namespace vorn::platform::http::detail
