#pragma once
// Blocking HTTP client: TLS against the system trust store with host
// verification, connect and total time limits, no redirects unless asked, an
// optional body size limit and a streaming body sink. Failures are
// classified so callers can decide what to retry.
//
// Two implementations behave alike: on libcurl (HTTP/1.1 and HTTP/2), and on
// Boost.Beast (HTTP/1.1) for a program that must not load libcurl; the
// program picks one (see CMakeLists.txt).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// In the order sent or received; names may repeat.
using Headers = std::vector<Header>;

// The first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Every value of `name`, in order.
std::vector<std::string_view> find_headers(const Headers& headers, std::string_view name);

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };

std::string_view method_name(Method m);

struct Response {
  int status = 0;
  // Of the final answer only (after followed redirects); interim answers
  // (100 Continue, 3xx when following) are dropped.
  Headers headers;
  // Empty when the request had a body sink.
  std::string body;
  // 11 for HTTP/1.1, 2 for HTTP/2, 10 for HTTP/1.0, 0 when unknown.
  int http_version = 0;
  // The URL of the final answer (differs from the request's after redirects).
  std::string effective_url;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Receives the body piece by piece instead of Response::body. `head` has the
// status, headers and version filled in (its body stays empty). Returning
// false stops the transfer with ErrorKind::Aborted.
using BodySink = std::function<bool(const Response& head, std::string_view chunk)>;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  // Sent when not empty (never with HEAD); POST, PUT and PATCH always send
  // one, empty or not.
  std::string body;
  // When set, sent instead of `body`, without a copy (repeated attempts of a
  // large upload share one buffer).
  std::shared_ptr<const std::string> shared_body;
  // Override the client's limits for this request (zero as in ClientOptions).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = false;
  // Answers with more body bytes than this fail with ErrorKind::TooLarge
  // (as soon as the declared length or the bytes read pass it).
  std::optional<std::uint64_t> max_body_bytes;
  // When set, replaces max_body_bytes for answers outside 200-299: an error
  // text needs far less room than a document or a download.
  std::optional<std::uint64_t> max_error_body_bytes;
  BodySink body_sink;
  // Asked while the transfer runs (several times a second, also while it
  // waits on the peer); true stops it with ErrorKind::Aborted. For a caller
  // that no longer wants the answer: its time limit passed, or it is ending.
  std::function<bool()> stop_when;
  // Held secrets this request is meant to carry (platform/held/registry.hpp:
  // its own service's key in a header, the sandbox's environment in the
  // body). Any other held secret in its URL, headers or body, in any form,
  // stops it before it is sent.
  std::vector<std::uint32_t> allowed_secrets;
};

enum class ErrorKind {
  // No connection: name resolution, TCP refused or unreachable, TLS
  // handshake or certificate verification.
  Connect,
  // A time limit passed; HttpError::while_connecting tells which phase.
  Timeout,
  // The request could not be sent.
  Send,
  // The answer could not be read or decoded (reset, empty or malformed
  // answer, an answer that ends inside its head, truncated body, bad
  // content encoding).
  Receive,
  // The body passed Request::max_body_bytes.
  TooLarge,
  InvalidUrl,
  // The body sink or the request's stop_when asked to stop.
  Aborted,
  // Anything else: invalid request headers, too many redirects, a local
  // failure of the library.
  Other,
};

// How the detail of a Receive failure begins when the peer's answer head
// could not be parsed (a bad status line, a header field holding a control
// character): the peer did answer, and would answer so again.
inline constexpr std::string_view kMalformedAnswer = "malformed answer";

struct HttpError {
  ErrorKind kind = ErrorKind::Other;
  // For Timeout: the limit passed before the connection (TCP and TLS) was up.
  bool while_connecting = false;
  // The library's description of the failure.
  std::string detail;
  // The request URL without user information, query or fragment.
  std::string url;
  // For TooLarge: the limit that applied, and the length the answer
  // declared when that is what passed it (the largest value when the
  // declared number itself overflows).
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> declared_length;
  // The proxy of ClientOptions::proxy, without its credentials, when one
  // was set: a connection that failed may have failed to reach it.
  std::string proxy;
  // For Receive, Timeout, TooLarge and Aborted: the status of an answer
  // whose head (status line and every header) had arrived, so only its body
  // was lost. 0 when the failure came before that.
  int status = 0;

  // One line for the user; never contains header values.
  std::string message() const;
  bool is_connect() const { return kind == ErrorKind::Connect; }
  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

std::string_view kind_name(ErrorKind kind);

struct ClientOptions {
  // Zero: curl's built-in connect limit (300 s) / no total limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A PEM file of trusted certificates used instead of the system store.
  std::string ca_file;
  // The same in memory (certificates embedded in a configuration); takes
  // the place of ca_file.
  std::string ca_pem;
  // A client certificate and its private key (PEM), presented when the
  // server asks for one.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Accept any server certificate and name. Only for a configuration that
  // asks for it explicitly.
  bool insecure_skip_verify = false;
  // The name the server's certificate is checked against and sent as SNI in
  // place of the URL's host, which the Host header keeps (a server reached
  // by its address whose certificate names it otherwise). SNI carries it as
  // written, in its own case (libcurl's client needs libcurl on OpenSSL 3
  // for that; on another TLS library it goes in lower case).
  std::string tls_server_name;
  // Sent as User-Agent unless the request has one; empty sends none.
  std::string user_agent;
  // One proxy for every request, in place of the environment's settings
  // (whose no_proxy exceptions then do not apply): "http://", "https://" or
  // "socks5://", a host, a port (80, 443 and 1080 when none is given) and
  // optionally credentials ("user:password@", percent-encoded). A socks5
  // proxy is given the host name to resolve. An https proxy's certificate is
  // checked as the server's is (ca_file or ca_pem, insecure_skip_verify).
  // The Beast client takes http:// proxies only. Any other text fails every
  // request with ErrorKind::InvalidUrl.
  std::string proxy;
  // Without `proxy`, whether the environment's settings (https_proxy,
  // http_proxy, all_proxy and no_proxy, as curl reads them) choose one. A
  // caller that decides the route itself, as a peer's rules say, turns it
  // off and sets `proxy` where one is wanted: the rest go straight to the
  // server.
  bool proxy_from_environment = true;
  // Fixed name resolutions, each "host:port:address" (curl's form): a test
  // reaches a server on 127.0.0.1 under the host name a URL must carry.
  std::vector<std::string> resolve;
  // Idle handles (each with its open connections) kept for reuse.
  std::size_t max_idle_handles = 8;
  // When a kept-alive connection closes without answering a request sent on
  // it, the client sends the request again on a new connection, within the
  // same call. A caller that counts its own attempts (and signs each one afresh)
  // turns this off: the call then fails with ErrorKind::Receive, and the
  // request went out once.
  bool resend_on_closed_connection = true;
};

// An HTTP client with a pool of connections. Copies share the pool; requests
// may run concurrently from any threads. Nothing is set up until the first
// request.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  [[nodiscard]] vorn::Result<Response, HttpError> send(const Request& request) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One request on a fresh connection with the default client options.
[[nodiscard]] vorn::Result<Response, HttpError> request(const Request& request);

// Loads libcurl now rather than at the first request, for a long-running
// program that will need it (the Beast implementation has nothing to load). Call it while the process has one thread:
// for the load it sets GNUTLS_NO_IMPLICIT_INIT (unless already set), so that GnuTLS, which libcurl's dependencies
// (librtmp, libldap) bring along but our handles never use (they speak http and https over OpenSSL), does not
// initialise itself; that is about 1 MB of resident memory. A failure is
// reported again by every request, as without the preload.
void preload_single_threaded();

}  // namespace vorn::platform::http
