#include "platform/http/http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/common.hpp"
#include "platform/http/curl_api.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::http {
namespace {

namespace ascii = vorn::platform::text::ascii;
using detail::carries_held_secret;
using detail::describe_unparsed_url;
using detail::invalid_request_headers;
using detail::make_error;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's functions; filled by load_curl() and used only after it succeeded.
constinit detail::CurlApi curl;
// Its OpenSSL's, when it has OpenSSL 3; filled by load_curl() too.
constinit std::optional<detail::SslApi> ssl_api;

// Loading libcurl (and its dependencies) and curl_global_init (which sets up
// OpenSSL) are not free, and both must happen once before any other curl
// call; doing them on first use keeps start-up cheap. Empty when curl is
// ready, else why not.
const std::string& load_curl() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    auto api = detail::load_curl_api("libcurl.so.4");
    if (!api) {
      error = std::move(api.error());
      return;
    }
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      error = std::string("failed to initialise libcurl: ") + api->easy_strerror(rc);
      return;
    }
    curl = *api;
    ssl_api = detail::load_curl_ssl_api(curl);
  });
  return error;
}

// A URL handle of libcurl's, given back when it goes out of scope.
class CurlUrl {
 public:
  CurlUrl() : u_(curl.url()) {}
  ~CurlUrl() {
    if (u_ != nullptr) curl.url_cleanup(u_);
  }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // False when libcurl could not make one (out of memory).
  explicit operator bool() const { return u_ != nullptr; }

  CURLUcode set(CURLUPart part, const std::string& value, unsigned flags = 0) {
    return curl.url_set(u_, part, value.c_str(), flags);
  }

  // The part as text; empty when the URL has none.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl.url_get(u_, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
    std::string out(v);
    curl.free(v);
    return out;
  }

 private:
  CURLU* u_;
};

// What an error may show of a URL: scheme, host, port and path. User
// information and the query can hold credentials.
struct ParsedUrl {
  std::string display;  // for error messages
  std::string host;     // as curl writes it (an IPv6 address in brackets)
  std::string port;     // explicit or the scheme's default
  std::string scheme;
};

vorn::Result<ParsedUrl, HttpError> parse_url(const std::string& raw) {
  auto fail = [&](std::string detail) {
    return std::unexpected(make_error(ErrorKind::InvalidUrl, std::move(detail), describe_unparsed_url(raw)));
  };
  if (raw.empty()) return fail("empty URL");
  CurlUrl u;
  if (!u) return fail("out of memory");
  if (CURLUcode rc = u.set(CURLUPART_URL, raw); rc != CURLUE_OK) return fail(curl.url_strerror(rc));
  const std::string scheme = u.get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported scheme \"" + scheme + "\" (expected http or https)");
  }
  const std::string host = u.get(CURLUPART_HOST);
  if (host.empty()) return fail("no host");
  ParsedUrl out;
  out.display = scheme + "://" + host;
  if (std::string port = u.get(CURLUPART_PORT); !port.empty()) out.display += ":" + port;
  out.display += u.get(CURLUPART_PATH);
  out.host = host;
  out.scheme = scheme;
  out.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return out;
}

// ClientOptions::proxy as curl takes it: the scheme's default port made
// explicit (curl's own default is 1080 for every kind), socks5 with the
// host name left to the proxy, and the credentials apart and decoded.
struct ProxyRoute {
  std::string url;      // curl's scheme, host and port
  std::string display;  // the scheme as given, host and port
  std::string user;
  std::string password;
};

vorn::Result<ProxyRoute, std::string> proxy_route(const std::string& raw) {
  CurlUrl u;
  if (!u) return std::unexpected("out of memory");
  if (CURLUcode rc = u.set(CURLUPART_URL, raw, CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(std::string("the proxy is not a URL: ") + curl.url_strerror(rc));
  }
  const std::string scheme = u.get(CURLUPART_SCHEME);
  const std::string host = u.get(CURLUPART_HOST);
  std::string port = u.get(CURLUPART_PORT);
  const std::string curl_scheme = scheme == "socks5" ? "socks5h" : scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    return std::unexpected("proxy scheme \"" + scheme + "\" is not supported (http, https or socks5)");
  }
  if (host.empty()) return std::unexpected("the proxy names no host");
  if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
  ProxyRoute out;
  out.display = scheme + "://" + host + ":" + port;
  out.url = curl_scheme + "://" + host + ":" + port;
  out.user = u.get(CURLUPART_USER, CURLU_URLDECODE);
  out.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  return out;
}

// How a request reaches a server under another TLS name: the URL names the
// TLS name (so that curl checks the certificate against it and sends it as
// SNI), the connection goes to the real host and port, and the Host header
// keeps the real authority.
struct Route {
  std::string url;
  std::string connect_to;   // empty: the URL's own host
  std::string host_header;  // empty: curl's own
};

vorn::Result<Route, std::string> route_for(const std::string& raw, const ParsedUrl& parsed,
                                           const std::string& tls_server_name) {
  if (tls_server_name.empty() || parsed.scheme != "https" || tls_server_name == parsed.host) return Route{raw, {}, {}};
  const bool v6 = tls_server_name.find(':') != std::string::npos && !tls_server_name.starts_with('[');
  const std::string name = v6 ? "[" + tls_server_name + "]" : tls_server_name;
  CurlUrl u;
  if (!u) return std::unexpected("out of memory");
  std::string rewritten;
  if (u.set(CURLUPART_URL, raw) == CURLUE_OK && u.set(CURLUPART_HOST, name) == CURLUE_OK) {
    rewritten = u.get(CURLUPART_URL);
  }
  if (rewritten.empty()) return std::unexpected("the TLS server name " + tls_server_name + " cannot stand in a URL");
  Route out;
  out.url = std::move(rewritten);
  out.connect_to = name + ":" + parsed.port + ":" + parsed.host + ":" + parsed.port;
  out.host_header = parsed.port == "443" ? parsed.host : parsed.host + ":" + parsed.port;
  return out;
}

struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  Response response;
  std::uint64_t received = 0;
  bool body_started = false;
  bool head_filled = false;
  // The final answer's head arrived whole: status line, headers and the
  // blank line that ends them. A failure after it lost only the body.
  bool head_complete = false;
  bool connected = false;
  // Times the request was put on a connection; curl's own resend is a second.
  int sends = 0;
  bool allow_resend = true;
  bool resend_refused = false;
  bool too_large = false;
  std::optional<std::uint64_t> declared_length;  // when it passed the limit
  bool aborted = false;
};

void fill_head(Transfer& t) {
  if (t.head_filled) return;
  t.head_filled = true;
  long status = 0;
  if (curl.easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
    t.response.status = static_cast<int>(status);
  }
  long version = 0;
  if (curl.easy_getinfo(t.handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    switch (version) {
      case CURL_HTTP_VERSION_1_0:
        t.response.http_version = 10;
        break;
      case CURL_HTTP_VERSION_1_1:
        t.response.http_version = 11;
        break;
      case CURL_HTTP_VERSION_2_0:
        t.response.http_version = 2;
        break;
      case CURL_HTTP_VERSION_3:
        t.response.http_version = 3;
        break;
      default:
        break;
    }
  }
  char* url = nullptr;
  if (curl.easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    t.response.effective_url = url;
  }
}

// The body limit for the answer at hand, which depends on its status.
std::optional<std::uint64_t> body_limit(const Transfer& t) { return detail::body_limit(*t.request, t.response.status); }

// A declared body length beyond the limit: the answer can be refused before
// its body, with its status known.
bool declared_too_large(Transfer& t) {
  const auto limit = body_limit(t);
  if (!limit || !detail::body_follows(*t.request, t.response.status)) return false;
  const auto length = find_header(t.response.headers, "Content-Length");
  if (!length) return false;
  t.declared_length = detail::declared_over_limit(*length, *limit);
  return t.declared_length.has_value();
}

// The blank line after a head. An interim answer (1xx) is followed by
// another head; any other completes the answer's head.
size_t on_end_of_head(Transfer& t, size_t n) {
  if (t.response.status < 200) return n;
  t.head_complete = true;
  if (declared_too_large(t)) {
    t.too_large = true;
    return 0;  // anything but n stops the transfer
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Trailers arrive after the body; they are not part of the header list.
  if (t.body_started) return n;
  if (line == "\r\n" || line == "\n") return on_end_of_head(t, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (interim, redirect or final) replaces the previous one.
    t.head_complete = false;
    t.response.headers.clear();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      // Three digits; curl refuses any other status line before it gets here.
      for (size_t i = sp + 1; i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t.response.status = status;
    }
    return n;
  }
  const std::string_view content = trim_ows(line);
  if (content.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous value.
    if (!t.response.headers.empty()) {
      auto& v = t.response.headers.back().value;
      if (!v.empty()) v += ' ';
      v += content;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back(
      Header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.body_started = true;
  fill_head(t);
  t.received += n;
  const auto limit = body_limit(t);
  if (limit && t.received > *limit) {
    t.too_large = true;
    return 0;  // anything but n stops the transfer
  }
  if (t.request->body_sink) {
    if (!t.request->body_sink(t.response, std::string_view(data, n))) {
      t.aborted = true;
      return 0;
    }
  } else {
    detail::append_body(t.response.body, std::string_view(data, n), limit);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.request->stop_when()) return 0;
  t.aborted = true;
  return 1;  // anything but 0 stops the transfer
}

// Called each time the request is about to go out on a connection.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  if (++t.sends > 1 && !t.allow_resend) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return ErrorKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      return ErrorKind::Receive;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Aborted;
    default:
      return ErrorKind::Other;
  }
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl.slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

// curl reads its clock in whole milliseconds and ends a transfer up to one
// before its limit; with one more, a limit never passes early, and a caller
// that compares with its own deadline finds it passed. Zero keeps its meaning
// (curl's own connect limit, no total limit).
long curl_limit_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0L;
  return static_cast<long>(std::min<std::chrono::milliseconds::rep>(d.count(), 0x7ffffffeL) + 1);
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}

  ~Impl() {
    for (CURL* h : idle) curl.easy_cleanup(h);
    if (share != nullptr) curl.share_cleanup(share);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Name lookups and TLS sessions are shared by every handle of the client.
  // Connections are not: curl cannot share a connection cache safely between
  // threads, so each pooled handle keeps its own.
  void setup_share() {
    share = curl.share_init();
    if (share == nullptr) return;
    curl.share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
        });
    curl.share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
        });
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Keeps the handle's live connections and caches.
        curl.easy_reset(h);
        return h;
      }
    }
    std::call_once(share_once, [this] { setup_share(); });
    return curl.easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < options.max_idle_handles) {
        idle.push_back(h);
        return;
      }
    }
    curl.easy_cleanup(h);
  }

  ClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;
  std::once_flag share_once;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const ClientOptions& Client::options() const {
  static const ClientOptions defaults;
  return impl_ ? impl_->options : defaults;
}

namespace {

// Puts the TLS server name back as the caller wrote it before the handshake
// sends it: curl sets it in lower case. Only a name curl set, and only when
// it is the caller's name in another case (never a proxy's, never one that
// curl cut a dot from).
void send_server_name_as_written(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* s = const_cast<SSL*>(ssl);
  const auto* name =
      static_cast<const std::string*>(ssl_api->ctx_get_ex_data(ssl_api->get_ssl_ctx(s), ssl_api->ctx_index));
  const char* sent = ssl_api->get_servername(s, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || sent == nullptr || !ascii::iequals(sent, *name) || *name == sent) return;
  ssl_api->ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name->c_str()));
}

CURLcode on_ssl_ctx(CURL*, void* ctx, void* name) {
  auto* c = static_cast<SSL_CTX*>(ctx);
  ssl_api->ctx_set_ex_data(c, ssl_api->ctx_index, name);
  ssl_api->ctx_set_info_callback(c, &send_server_name_as_written);
  return CURLE_OK;
}

// Where to go and how: URL, protocols, TLS checks, redirects, time limits.
void set_connection_options(CURL* h, const ClientOptions& opts, const Request& request, const Route& route,
                            CURLSH* share, char* errbuf) {
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (share != nullptr) curl.easy_setopt(h, CURLOPT_SHARE, share);
  curl.easy_setopt(h, CURLOPT_URL, route.url.c_str());
  // A proxy's answer to CONNECT is not the server's: were it passed on, an
  // answer lost after the tunnel is up would read as a body lost after a
  // "200" head.
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts.insecure_skip_verify ? 0L : 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts.insecure_skip_verify ? 0L : 2L);
  // Blobs are copied by curl, so the options need not outlive the call.
  const auto blob = [](const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  };
  if (!opts.ca_pem.empty()) {
    curl_blob ca = blob(opts.ca_pem);
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!opts.ca_file.empty()) {
    curl.easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!opts.client_cert_pem.empty()) {
    curl_blob cert = blob(opts.client_cert_pem);
    curl.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
  }
  if (!opts.client_key_pem.empty()) {
    curl_blob key = blob(opts.client_key_pem);
    curl.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  }
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_limit_ms(request.connect_timeout.value_or(opts.connect_timeout)));
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_limit_ms(request.timeout.value_or(opts.timeout)));
  if (!opts.tls_server_name.empty() && ssl_api) {
    // The options outlive every connection of the client's handles.
    curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&opts.tls_server_name));
  }
}

// The proxy of the options, in place of the environment's: an empty
// NOPROXY keeps no_proxy from sending some hosts past it.
void set_proxy_options(CURL* h, const ClientOptions& opts, const ProxyRoute& proxy) {
  curl.easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  curl.easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!proxy.user.empty() || !proxy.password.empty()) {
    curl.easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
    curl.easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  }
  curl.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, opts.insecure_skip_verify ? 0L : 1L);
  curl.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, opts.insecure_skip_verify ? 0L : 2L);
  if (!opts.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(opts.ca_pem.data()), opts.ca_pem.size(), CURL_BLOB_COPY};
    curl.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    curl.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  } else if (!opts.ca_file.empty()) {
    curl.easy_setopt(h, CURLOPT_PROXY_CAINFO, opts.ca_file.c_str());
    curl.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

// The answer goes to the transfer's callbacks. The body limit is checked
// there, not by curl, so that an overlong answer still reports its status.
void set_answer_callbacks(CURL* h, Transfer& t) {
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  curl.easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (t.request->stop_when) {
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// Sets the method and the body; true when a body is sent.
bool set_method_and_body(CURL* h, const Request& request) {
  const std::string& body = detail::request_body(request);
  const Method m = request.method;
  const bool send_body = detail::sends_body(request);
  if (m == Method::Head) {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (m != Method::Post) curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(m).data());
  } else if (m != Method::Get) {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(m).data());
  }
  return send_body;
}

// The request's headers in order, and the blanks that keep curl's own
// additions out. False when out of memory.
bool set_request_headers(CURL* h, const ClientOptions& opts, const Request& request, const Route& route, bool send_body,
                         SlistGuard& list) {
  bool ok = true;
  if (!route.host_header.empty() && !has_header(request.headers, "Host")) {
    ok = list.add("Host: " + route.host_header);
  }
  for (const auto& hd : request.headers) {
    // "Name:" would remove a header of curl's; "Name;" sends an empty one.
    ok = ok && list.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (send_body) {
    // curl would add a form Content-Type and, for large bodies, wait for a
    // 100 Continue that many servers never send.
    if (!has_header(request.headers, "Content-Type")) ok = ok && list.add("Content-Type:");
    if (!has_header(request.headers, "Expect")) ok = ok && list.add("Expect:");
  }
  if (!ok) return false;
  if (list.list != nullptr) curl.easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  if (!opts.user_agent.empty() && !has_header(request.headers, "User-Agent")) {
    curl.easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
  }
  return true;
}

// What a failed transfer means for the caller.
HttpError transfer_error(CURLcode rc, const Transfer& t, const char* errbuf, std::string url) {
  ErrorKind kind = classify(rc);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // The URL was checked before, so this is an HTTP/0.9 answer (nothing
    // parsed) or a redirect to another scheme.
    kind = t.response.status == 0 ? ErrorKind::Receive : ErrorKind::Other;
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    kind = ErrorKind::TooLarge;
  } else if (t.aborted) {
    kind = ErrorKind::Aborted;
  } else if (t.resend_refused) {
    // What ended the one send: the kept-alive connection closed unanswered.
    kind = ErrorKind::Receive;
    detail = std::string(detail::kClosedWithoutAnswer);
  }
  HttpError e = make_error(kind, std::move(detail), std::move(url));
  if (kind == ErrorKind::Timeout) e.while_connecting = !t.connected;
  if (kind == ErrorKind::TooLarge) {
    e.limit = body_limit(t).value_or(0);
    e.declared_length = t.declared_length;
  }
  detail::keep_status_of_lost_body(e, t.head_complete, t.response.status);
  return e;
}

}  // namespace

void preload_single_threaded() {
  constexpr const char* kGnutlsNoInit = "GNUTLS_NO_IMPLICIT_INIT";
  const bool set = std::getenv(kGnutlsNoInit) == nullptr && ::setenv(kGnutlsNoInit, "1", 0) == 0;
  (void)load_curl();
  // Nothing started after us inherits it.
  if (set) ::unsetenv(kGnutlsNoInit);
}

vorn::Result<Response, HttpError> Client::send(const Request& request) const {
  // URLs are parsed by curl too, so it is needed before anything else.
  if (const std::string& error = load_curl(); !error.empty()) {
    return std::unexpected(make_error(ErrorKind::Other, error, describe_unparsed_url(request.url)));
  }
  auto parsed = parse_url(request.url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string& display_url = parsed->display;
  const auto fail = [&](std::string detail) {
    return std::unexpected(make_error(ErrorKind::Other, std::move(detail), display_url));
  };
  if (auto invalid = invalid_request_headers(request.headers)) return fail(std::move(*invalid));
  if (auto carried = carries_held_secret(request)) return fail(std::move(*carried));

  std::shared_ptr<Impl> impl = impl_;
  if (!impl) return fail("HTTP client used after being moved from");
  CURL* h = impl->acquire();
  if (h == nullptr) return fail("failed to create a curl handle");
  struct HandleGuard {
    Impl* impl;
    CURL* h;
    ~HandleGuard() { impl->release(h); }
  } handle_guard{impl.get(), h};

  auto route = route_for(request.url, *parsed, impl->options.tls_server_name);
  if (!route) return fail(std::move(route.error()));

  std::optional<ProxyRoute> proxy;
  if (!impl->options.proxy.empty()) {
    auto p = proxy_route(impl->options.proxy);
    if (!p) return std::unexpected(make_error(ErrorKind::InvalidUrl, std::move(p.error()), display_url));
    proxy = std::move(*p);
  }

  Transfer t;
  t.request = &request;
  t.handle = h;
  t.allow_resend = impl->options.resend_on_closed_connection;
  char errbuf[CURL_ERROR_SIZE] = {};
  set_connection_options(h, impl->options, request, *route, impl->share, errbuf);
  if (proxy) {
    set_proxy_options(h, impl->options, *proxy);
  } else if (!impl->options.proxy_from_environment) {
    // An empty proxy keeps curl from reading one from the environment.
    curl.easy_setopt(h, CURLOPT_PROXY, "");
  }
  set_answer_callbacks(h, t);
  const bool send_body = set_method_and_body(h, request);
  SlistGuard header_list;
  if (!set_request_headers(h, impl->options, request, *route, send_body, header_list)) return fail("out of memory");
  SlistGuard resolve_list;
  for (const auto& entry : impl->options.resolve) {
    if (!resolve_list.add(entry)) return fail("out of memory");
  }
  if (resolve_list.list != nullptr) curl.easy_setopt(h, CURLOPT_RESOLVE, resolve_list.list);
  SlistGuard connect_to;
  if (!route->connect_to.empty()) {
    if (!connect_to.add(route->connect_to)) return fail("out of memory");
    curl.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  }

  if (const CURLcode rc = curl.easy_perform(h); rc != CURLE_OK) {
    HttpError e = transfer_error(rc, t, errbuf, display_url);
    if (proxy) e.proxy = proxy->display;
    return std::unexpected(std::move(e));
  }
  // curl takes an answer that ends inside its head for a whole one.
  if (!t.head_complete) {
    return std::unexpected(make_error(ErrorKind::Receive, "the answer ended inside its headers", display_url));
  }
  fill_head(t);
  long status = 0;
  if (curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
    t.response.status = static_cast<int>(status);
  }
  return std::move(t.response);
}

}  // namespace vorn::platform::http
