// The Beast client's connections: where a request goes (its URL, the
// fixed resolutions, the proxies) and the opening of a connection to it.

#include "platform/http/beast_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/encoding/base64.hpp"
#include "platform/http/beast_answer.hpp"
#include "platform/http/common.hpp"
#include "platform/http/status.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::http::detail {
namespace {

namespace ascii = vorn::platform::text::ascii;
using namespace std::chrono_literals;

// How often stop_when is asked while a step waits on the peer.
constexpr std::chrono::milliseconds kStopPoll = 100ms;

bool is_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// "[::1]" becomes "::1". Text without both brackets comes back unchanged.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The result points into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Where a request goes.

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
  // The dereference relies on the scheme check above: only http and https get this far.
  t.port = u->port.value_or(*vorn::platform::url::default_port(u->scheme));
  t.authority = u->host_port();
  t.path_query = u->pathname() + (u->query ? "?" + *u->query : std::string());
  t.display = t.scheme + "://" + t.authority + u->pathname();
  // The fragment is dropped before href is built, as it is never sent to a server.
  u->fragment.reset();
  t.href = u->href();
  return t;
}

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
    // strtoul stops at the first character that is no digit, so "443x" is caught by *end. A number
    // too large for it comes back as the greatest unsigned long and fails the range check.
    if (port.empty() || *end != '\0' || p == 0 || p > 65535) continue;
    o.port = static_cast<std::uint16_t>(p);
    std::string_view rest = e.substr(c2 + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string address = bare_host(rest.substr(0, comma));
      if (!address.empty()) o.addresses.push_back(std::move(address));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // An entry whose address list came out empty is kept as well; resolve finds nothing to use in
    // it and goes on.
    out.push_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Proxies, read from the environment as curl reads them: http_proxy (lower
// case only) for http, https_proxy or HTTPS_PROXY for https, then
// all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists the hosts reached
// directly.

namespace {

// A variable that is set but empty counts as unset, so proxy_setting moves on to the next name.
// The pointer belongs to the environment and holds only while that variable is left unchanged.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The bytes are in network order, the most significant first, which lets address_in compare a
// prefix from the front.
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
  // An IPv4 host never matches an IPv6 entry, nor the other way round. Past this point both byte
  // arrays have the same length.
  if (ec || net.is_v4() != host.is_v4()) return false;
  const int width = host.is_v4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string n(entry.substr(slash + 1));
    char* end = nullptr;
    bits = static_cast<int>(std::strtol(n.c_str(), &end, 10));
    // A prefix length of 0 is accepted and matches every address of that family.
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
  // The star works only as the whole list, not as one entry among others.
  if (trim(list) == "*") return true;
  error_code ec;
  // ec is kept for the whole loop: it says whether the host is an address, and so which kind of
  // comparison applies to each entry.
  const auto address = asio::ip::make_address(host, ec);
  while (!list.empty()) {
    // Commas and blanks both separate entries. "a, b" therefore gives an empty entry in the
    // middle, which is skipped.
    const auto comma = list.find_first_of(", ");
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (!ec) {
      if (address_in(address, entry)) return true;
      continue;
    }
    // ".example.com" and "example.com" mean the same: the domain itself and every name below it.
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

// Null means a direct connection, either because no variable is set or because no_proxy covers the
// host.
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
  // The brackets of an IPv6 host come off, as it would not be read as an address with them.
  if (no_proxy != nullptr && no_proxy_matches(no_proxy, bare_host(t.host))) return nullptr;
  return value;
}

}  // namespace

// An empty optional means a direct connection, an error a setting that cannot be used. A
// configured proxy wins over the environment, and no_proxy is then not consulted.
vorn::Result<std::optional<Proxy>, std::string> proxy_for(const Target& t, const std::string& configured,
                                                          bool from_environment) {
  if (configured.empty() && !from_environment) return std::optional<Proxy>();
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
  // Built from host and port alone, so the credentials of the setting do not show up in it.
  p.display = "http://" + std::string(u->encoded_host()) + ":" + std::to_string(p.port);
  if (u->has_userinfo()) {
    // user() and password() undo percent-encoding, so "p%40ss" is sent as "p@ss". Without a
    // password the text is "user:".
    const std::string credentials = std::string(u->user()) + ":" + std::string(u->password());
    p.authorization = "Basic " + vorn::platform::encoding::base64_encode(credentials);
  }
  return std::optional<Proxy>(std::move(p));
}

// Keys are equal only when scheme, host, port and the proxy with its credentials all agree, so a
// tunnel opened under one login is not mistaken for another's. The key contains those credentials,
// unlike the proxy's display text.
std::string pool_key(const Target& t, const std::optional<Proxy>& proxy) {
  std::string key = t.scheme + "://" + t.host + ":" + std::to_string(t.port);
  if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port) + " " + proxy->authorization;
  return key;
}

// ---------------------------------------------------------------------------
// Connections.

bool Connection::still_idle() {
  // Bytes left in the buffer belong to no request and would be read as the start of the next
  // answer.
  if (!tcp_socket().is_open() || buffer.size() != 0) return false;
  // Bytes already decrypted inside OpenSSL do not show on the socket, so poll alone would miss
  // them.
  if (tls && SSL_pending(tls->native_handle()) > 0) return false;
  pollfd p{tcp_socket().native_handle(), POLLIN, 0};
  // Asks without waiting. Only 0, no event at all, counts as idle: a close by the peer makes the
  // socket readable, and data nobody asked for does too. A failing poll gives -1 and also counts
  // as not idle.
  return ::poll(&p, 1, 0) == 0;
}

// Runs the connection's io_context until the handler of the started operation sets done, the
// deadline passes or stop_when says so. After anything but Done the socket is closed and the
// connection cannot be used again.
Waited wait(Connection& c, const bool& done, Clock::time_point deadline, const std::function<bool()>& stop_when,
            const std::function<void()>& cancel) {
  // An io_context that ran out of work stays stopped, and its run calls would return at once
  // without this.
  c.io.restart();
  Waited result = Waited::Done;
  while (!done) {
    const auto now = Clock::now();
    // The limits are looked at before anything runs, so a deadline already past ends the step at
    // once.
    if (now >= deadline) {
      result = Waited::TimedOut;
      break;
    }
    if (stop_when && stop_when()) {
      result = Waited::Stopped;
      break;
    }
    // A far deadline is waited for in steps of at most an hour; the loop then works out the next
    // step afresh.
    auto slice = std::min<Clock::duration>(deadline - now, std::chrono::hours(1));
    // With a stop_when, a silent peer delays the next question by no more than 100 ms.
    if (stop_when) slice = std::min<Clock::duration>(slice, kStopPoll);
    c.io.run_one_for(slice);
    if (c.io.stopped()) c.io.restart();
  }
  if (!done) {
    error_code ignored;
    // For work that closing the socket does not end, such as a name lookup.
    if (cancel) cancel();
    c.tcp_socket().close(ignored);
    c.io.restart();
    // The handlers write to locals of the function that called wait, so they must have run before
    // it returns. Closing the socket makes its pending operations finish with an error. The result
    // stays TimedOut or Stopped even though done is now set.
    while (!done && c.io.run_one() > 0) {
    }
  }
  return result;
}

// Meant for results other than Done, as whatever is not Stopped is reported as a timeout.
Failure waited_failure(Waited w, std::string_view what) {
  if (w == Waited::Stopped) return Failure{ErrorKind::Aborted, "stopped by the caller"};
  return Failure{ErrorKind::Timeout, std::string(what)};
}

// The number is the whole limit of the bound, not the time this step took.
std::string timed_out(const Bound& b, std::string_view what) {
  return std::string(what) + " timed out after " + std::to_string(b.limit.count()) + " ms";
}

// A peer may close without the TLS closing message, which Asio reports as stream_truncated. It is
// taken as an ordinary end, and read_end then judges whether the message was whole.
bool is_end(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

// ---------------------------------------------------------------------------
// TLS.

namespace {

std::string tls_failure(SSL* ssl, const error_code& ec, const std::string& name) {
  // The verify result is asked first, because ec would only say in general terms that the
  // handshake failed.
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
  // SNI carries DNS names only, so an address is not sent. The name goes out even with
  // skip_verify, since the server may choose its certificate by it.
  if (!address) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is checked against the certificate's IP entries and a name against its DNS names,
  // so each needs its own call.
  if (address) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  // Refuses wildcards for part of a label, such as "w*.example.com"; "*.example.com" still works.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
}

}  // namespace

std::optional<Failure> start_tls(Connection& c, ssl::context& ctx, const std::string& name, bool skip_verify,
                                 const Bound& b) {
  // The socket moves into the TLS stream, so from here on it must be reached through tcp_socket()
  // or with_stream, not c.socket.
  c.tls.emplace(std::move(c.socket), ctx);
  SSL* ssl = c.tls->native_handle();
  // Must come before the handshake, which is where the chain and the name are checked.
  if (!configure_tls(ssl, name, skip_verify)) return Failure{ErrorKind::Connect, "cannot verify host name " + name};
  bool done = false;
  error_code ec;
  c.tls->async_handshake(ssl::stream_base::client, [&](error_code e) {
    ec = e;
    done = true;
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "the TLS handshake"));
  // A rejected certificate also arrives here as an error of the handshake; tls_failure finds the
  // reason.
  if (ec) return Failure{ErrorKind::Connect, tls_failure(ssl, ec, name)};
  return std::nullopt;
}

vorn::Result<std::shared_ptr<ssl::context>, std::string> make_tls_context(const ClientOptions& o) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // Sets a floor only: newer versions are still negotiated when both sides know them.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Idle kept connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // The ALPN wire form: one byte with the length, 8, then the name. HTTP/1.1 is the only protocol
  // offered, since request_head writes nothing else and a server must not pick HTTP/2.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn);
  // Just one source of trust is used: the PEM text, else the file, else the system's store. A
  // given CA thus replaces the system's certificates and does not add to them.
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
    // Loaded ahead of the key, so that OpenSSL can check the key against the certificate when it
    // is set.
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

namespace {

// Tries the fixed resolutions first, then the host as a literal address, and only then a lookup.
// On success out holds at least one endpoint.
std::optional<Failure> resolve(Connection& c, const std::string& host, std::uint16_t port,
                               const std::vector<Override>& overrides, const Bound& b,
                               std::vector<tcp::endpoint>& out) {
  for (const auto& o : overrides) {
    if (o.port != port || !ascii::iequals(o.host, host)) continue;
    for (const auto& a : o.addresses) {
      error_code ec;
      const auto address = asio::ip::make_address(a, ec);
      // Text that is not an address is skipped. If nothing usable is left in this entry, the
      // search goes on with the next one and in the end with a real lookup.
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
  // The handler refers to ec, out and done here, which holds because wait does not return before
  // it has run.
  resolver.async_resolve(host, std::to_string(port), [&](error_code e, const tcp::resolver::results_type& r) {
    ec = e;
    for (const auto& entry : r) out.push_back(entry.endpoint());
    done = true;
  });
  // A lookup already in the system's resolver still runs to its end (its
  // own time limits bound it); its answer is then dropped.
  const Waited w = wait(c, done, b.deadline, b.stop_when, [&resolver] { resolver.cancel(); });
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "resolving " + host));
  // A lookup that succeeds with no address is a failure too, as there would be nothing to connect
  // to.
  if (ec || out.empty()) {
    return Failure{ErrorKind::Connect, "could not resolve host " + host + ": " + (ec ? ec.message() : "no address")};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> open_tcp(Connection& c, const std::string& host, std::uint16_t port,
                                const std::vector<Override>& overrides, const Bound& b) {
  std::vector<tcp::endpoint> endpoints;
  if (auto failure = resolve(c, host, port, overrides, b, endpoints)) return failure;
  bool done = false;
  error_code ec;
  // Tries the endpoints in order until one accepts, all under the one deadline. If none does, ec
  // is the error of the last attempt.
  asio::async_connect(c.socket, endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "connecting"));
  if (ec)
    return Failure{ErrorKind::Connect, "connecting to " + host + " port " + std::to_string(port) + ": " + ec.message()};
  // Small writes then go out without waiting for earlier ones to be acknowledged. A failure to set
  // this is ignored, as the connection works without it.
  c.socket.set_option(tcp::no_delay(true), ec);
  return std::nullopt;
}

// Runs on the plain connection to the proxy, after open_tcp and before start_tls: once the proxy
// has agreed, the following bytes pass between this side and the target.
std::optional<Failure> open_tunnel(Connection& c, const Target& t, const Proxy& proxy, const ClientOptions& o,
                                   const Bound& b) {
  // CONNECT needs the port even when it is the scheme's default, as in "a.example:443".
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
    // Only a Receive failure gets the proxy named in its text. Timeouts and stops by the caller
    // keep their kind and wording.
    if (f->kind == ErrorKind::Receive)
      return Failure{ErrorKind::Receive, "the proxy's answer to CONNECT: " + f->detail};
    return f;
  }
  // Any 2xx opens the tunnel. A 407 asking for credentials ends here as a refusal, and so does a
  // 101, which read_answer also returns as final.
  if (answer.status < 200 || answer.status > 299) {
    return Failure{ErrorKind::Receive, "the proxy refused the tunnel: " + status_text(answer.status)};
  }
  return std::nullopt;
}

}  // namespace vorn::platform::http::detail
