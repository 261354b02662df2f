// The API calls: a connection's requests with their credentials, renewed
// from the plugin when they expire or are refused, and the typed operations
// on namespaces, pods and Secrets.

#include "platform/kube/client.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/encoding/base64.hpp"
#include "platform/held/registry.hpp"
#include "platform/kube/internal.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::kube {
namespace {

using detail::add_proxy_credentials;
using detail::config_error;
using detail::given_credentials;
using detail::q;
using detail::shown_proxy;
using json::Json;

}  // namespace

// A Status error reads like `pods "web" not found (HTTP 404, reason NotFound)` when the API sent a
// message, and like "the API answered HTTP 404 (reason NotFound)" when it sent only a reason.
// Other kinds return their text unchanged.
std::string KubeError::message() const {
  if (kind != Kind::Status) return text;
  // The text names the status already; the API's own message does not.
  if (api_message.empty()) return reason.empty() ? text : text + " (reason " + reason + ")";
  std::string out = api_message + " (HTTP " + std::to_string(code);
  if (!reason.empty()) out += ", reason " + reason;
  out += ")";
  return out;
}

// What a Client holds through its shared pointer. The mutex guards token, expires, requests and
// credentials, which change while requests run. config and http are filled in by create() and then
// read by send() without the lock, so code that changes either of them later would need its own
// locking.
struct Client::State {
  ClientConfig config;
  http::Client http;
  std::mutex mutex;
  std::string token;  // the current bearer token, the plugin's when it gave one
  std::optional<std::int64_t> expires;
  std::uint64_t requests = 0;
  std::vector<std::string> credentials;  // every one given, renewed tokens too
};

namespace {

http::ClientOptions http_options(const ClientConfig& c, const ExecCredential* credential) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = c.timeout;
  o.ca_pem = c.ca_pem;
  o.insecure_skip_verify = c.insecure_skip_tls_verify;
  o.tls_server_name = c.tls_server_name;
  o.client_cert_pem = c.client_cert_pem;
  o.client_key_pem = c.client_key_pem;
  // The plugin's certificate and key replace the configured ones as a pair, since a certificate
  // works only with its own private key. A plugin that returned just a token leaves the configured
  // pair in force.
  if (credential != nullptr && !credential->client_cert_pem.empty()) {
    o.client_cert_pem = credential->client_cert_pem;
    o.client_key_pem = credential->client_key_pem;
  }
  // The route is kubectl's, not the HTTP client's reading of the
  // environment.
  o.proxy = c.proxy_url.empty() ? environment_proxy(c.server) : c.proxy_url;
  o.proxy_from_environment = false;
  o.user_agent = "vorn-kube/0.1";
  o.max_idle_handles = 2;
  return o;
}

void add_impersonation(http::Headers& headers, const ClientConfig& c) {
  // Without a user the uid, groups and extra values are dropped too: Kubernetes accepts those
  // headers only alongside Impersonate-User.
  if (c.impersonate_user.empty()) return;
  headers.push_back({"Impersonate-User", c.impersonate_user});
  if (!c.impersonate_uid.empty()) headers.push_back({"Impersonate-Uid", c.impersonate_uid});
  // A list becomes one header per value under a repeated name, not one joined value, so two groups
  // give two Impersonate-Group headers.
  for (const auto& group : c.impersonate_groups) headers.push_back({"Impersonate-Group", group});
  for (const auto& [key, values] : c.impersonate_extra) {
    const std::string name = impersonate_extra_header(key);
    for (const auto& value : values) headers.push_back({name, value});
  }
}

// Credentials go over plain http only to this machine, as every other
// client here sends them: judged on the parsed host, and the connection then
// goes to that host as parsed (never to the name as written, which a
// resolver could answer otherwise).
vorn::Result<void, KubeError> refuse_plain_http(ClientConfig& config) {
  // Any one of these is enough to require the check. A server without them, or one that does not
  // start with "http:" in any letter case, passes with its config unchanged.
  const bool credentials =
      !config.token.empty() || !config.username.empty() || !config.password.empty() || config.exec.has_value();
  if (!credentials || !text::ascii::istarts_with(config.server, "http:")) return {};
  auto parsed = url::parse(config.server);
  // Each condition must hold, so an address that does not parse or has no host counts as remote.
  // One containing a backslash is refused even if its parsed host is loopback.
  const bool loopback = parsed && parsed->scheme == "http" && parsed->host && url::is_loopback_host(*parsed->host) &&
                        config.server.find('\\') == std::string::npos;
  if (!loopback) {
    const std::string host = parsed && parsed->host ? *parsed->host : config.server;
    return config_error("the cluster server " + q(config.server) + " is plain http to " + host +
                        ", which is not this machine: its credentials (bearer token, password or credential "
                        "plugin) would cross the network unencrypted; use https (plain http is accepted only for a "
                        "loopback address)");
  }
  // Through a proxy elsewhere, the request itself would cross the network
  // (and the proxy's loopback is not ours).
  if (!config.proxy_url.empty()) {
    auto proxy = url::parse(config.proxy_url);
    if (!proxy || !proxy->host || !url::is_loopback_host(*proxy->host)) {
      return config_error("the cluster server " + q(config.server) + " is plain http, reached through the proxy " +
                          q(shown_proxy(config.proxy_url)) +
                          ", which is not on this machine: its credentials (bearer token, password or credential "
                          "plugin) would cross the network unencrypted; use https (plain http is accepted only for a "
                          "loopback address, reached directly or through a proxy on this machine)");
    }
  }
  config.server = parsed->href();
  while (config.server.ends_with('/')) config.server.pop_back();
  return {};
}

}  // namespace

// The order matters. The plain http check comes first, so a refused config does not run the
// plugin, and it may rewrite config.server, which http_options() reads to choose a proxy. The
// plugin runs next because its certificate has to be in the options the HTTP client is built from.
vorn::Result<Client, KubeError> Client::create(ClientConfig config) {
  if (auto refused = refuse_plain_http(config); !refused) return std::unexpected(std::move(refused.error()));
  std::optional<ExecCredential> credential;
  if (config.exec) {
    auto got = run_exec_plugin(config);
    if (!got) return std::unexpected(std::move(got.error()));
    credential = std::move(*got);
  }
  auto state = std::make_shared<State>();
  state->http = http::Client(http_options(config, credential ? &*credential : nullptr));
  state->credentials = given_credentials(config);
  // A proxy taken from the environment does not appear in config, so its credentials are picked
  // out of the options the HTTP client was built with.
  if (config.proxy_url.empty()) add_proxy_credentials(state->http.options().proxy, state->credentials);
  state->token = config.token;
  // A plugin that returned only a certificate leaves the configured token in use and sets no
  // expiry, so send() does not renew ahead of time for it.
  if (credential && !credential->token.empty()) {
    state->token = credential->token;
    state->expires = credential->expires;
  }
  if (!state->token.empty()) state->credentials.push_back(state->token);
  if (credential && !credential->client_key_pem.empty()) state->credentials.push_back(credential->client_key_pem);
  // Moved last, since the lines above still read config.
  state->config = std::move(config);
  return Client(std::move(state));
}

std::uint64_t Client::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Returns a copy made under the lock, because a renewal in send() may be appending to the list at
// the same time. Earlier tokens stay in it after they are replaced.
std::vector<std::string> Client::credentials() const {
  std::lock_guard lock(state_->mutex);
  return state_->credentials;
}

// Sends one request and returns whatever HTTP answer arrives, so a 404 or 500 is a successful
// result here and callers judge the status. Errors mean that the transport or the credential
// plugin failed. With `into` set, the body goes to that buffer instead of the response.
vorn::Result<http::Response, KubeError> Client::send(http::Method method, const std::string& path, std::string body,
                                                     memory::PageBuffer* into) const {
  State& s = *state_;
  // Allows one renewal per call, whether for expiry or for a 401, which bounds the loop at two
  // requests. A 401 that follows a renewal is handed to the caller as the answer.
  bool refreshed = false;
  for (;;) {
    std::string token;
    {
      std::lock_guard lock(s.mutex);
      // A plugin token past its expiry is renewed before it is refused.
      if (s.config.exec && s.expires && *s.expires <= time::now_unix() && !refreshed) {
        auto renewed = run_exec_plugin(s.config);
        if (!renewed) return std::unexpected(std::move(renewed.error()));
        s.token = renewed->token;
        s.expires = renewed->expires;
        s.credentials.push_back(s.token);
        refreshed = true;
      }
      // The token is copied so that the headers and the network exchange need no lock. The count
      // is of attempts: a request repeated after a 401 adds two.
      token = s.token;
      ++s.requests;
    }
    http::Request request;
    request.method = method;
    request.url = s.config.server + path;
    request.headers.push_back({"Accept", "application/json"});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    // A bearer token takes precedence; username and password are used only when there is no token.
    if (!token.empty()) {
      request.headers.push_back({"Authorization", "Bearer " + token});
    } else if (!s.config.username.empty()) {
      request.headers.push_back(
          {"Authorization", "Basic " + encoding::base64_encode(s.config.username + ":" + s.config.password)});
    }
    add_impersonation(request.headers, s.config);
    // Copied, not moved, because the loop may have to send the same body again after a 401.
    request.body = body;
    // The cluster's own credentials go in its headers, and the objects it
    // is sent (a Secret with the agent's environment) in the body.
    for (const http::Header& h : request.headers) {
      const auto own = held::allowance_for(h.value);
      request.allowed_secrets.insert(request.allowed_secrets.end(), own.begin(), own.end());
    }
    const auto carried = held::allowance_for(request.body);
    request.allowed_secrets.insert(request.allowed_secrets.end(), carried.begin(), carried.end());
    request.max_body_bytes = kMaxBodyBytes;
    if (into != nullptr) {
      // The buffer may still hold the body of a 401 from the first pass; without clearing it, the
      // second answer would be appended to that text.
      into->clear();
      request.body_sink = [into](const http::Response&, std::string_view chunk) { return into->append(chunk); };
    }
    if (s.config.on_wait) {
      // Asked several times a second while the request waits; it never stops
      // the request, the time limit does.
      const auto bound = std::chrono::duration_cast<std::chrono::seconds>(s.config.timeout);
      // The query is cut off, so a list call is described by its collection path without the label
      // selector. A path with no "?" is kept whole, since substr() accepts npos as a length.
      const std::string what =
          "the API server to answer " + std::string(http::method_name(method)) + " " + path.substr(0, path.find('?'));
      const auto start = std::chrono::steady_clock::now();
      s.config.on_wait(what, std::chrono::seconds(0), bound);
      // `told` holds the last whole second reported, so frequent polls give at most one report per
      // second: polls at 0.3, 0.9 and 1.1 seconds report once, with 1. The lambda is mutable
      // because it updates that value.
      request.stop_when = [&s, what, bound, start, told = std::chrono::seconds(0)]() mutable {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (waited > told) {
          told = waited;
          s.config.on_wait(what, waited, bound);
        }
        return false;
      };
    }
    auto answer = s.http.send(request);
    // No usable answer came back. The error is of kind Transport even when the HTTP client
    // supplies a status for `code`, so message() returns the client's own text.
    if (!answer) {
      KubeError e{KubeError::Kind::Transport, answer.error().message()};
      e.code = answer.error().status;
      return std::unexpected(std::move(e));
    }
    // The API may refuse a token before its stated expiry, or one that has no expiry. The plugin
    // is then run once and the request rebuilt from the top of the loop, so that it carries the
    // new token.
    if (answer->status == 401 && s.config.exec && !refreshed) {
      std::lock_guard lock(s.mutex);
      auto renewed = run_exec_plugin(s.config);
      if (!renewed) return std::unexpected(std::move(renewed.error()));
      s.token = renewed->token;
      s.expires = renewed->expires;
      s.credentials.push_back(s.token);
      refreshed = true;
      continue;
    }
    return std::move(*answer);
  }
}

KubeError status_error(const http::Response& response) { return status_error(response, response.body); }

// Takes the body separately for answers read through a sink, as in list_raw(), where the text is
// in the page buffer and not in the response.
KubeError status_error(const http::Response& head, std::string_view body) {
  KubeError e;
  e.kind = KubeError::Kind::Status;
  e.code = head.status;
  e.text = "the API answered HTTP " + std::to_string(head.status);
  // The reason comes from a Status object alone: a proxy's 404 page says
  // nothing of whether the object exists.
  if (auto status = json::parse(body); status && status->is_object()) {
    // The type is checked first because nlohmann's get<std::string>() throws on any other type. A
    // field that is absent or not a string stays empty, and message() copes with that.
    if (auto it = status->find("reason"); it != status->end() && it->is_string()) e.reason = it->get<std::string>();
    if (auto it = status->find("message"); it != status->end() && it->is_string()) {
      e.api_message = it->get<std::string>();
    }
  }
  return e;
}

// Keeps only the unreserved URL characters and writes every other byte as %XX: "app=web,db"
// becomes "app%3Dweb%2Cdb", and a space becomes %20, not "+". Path segments go through it too,
// where a slash becomes %2F. The unsigned loop variable matters: a negative char would index kHex
// out of bounds.
std::string query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Makes a key usable inside a header name: "example.com/team" gives
// "Impersonate-Extra-example.com%2Fteam". "%" is left out of kTokenMarks although header names
// allow it, so a literal one becomes %25 and cannot be mistaken for the start of an escape.
std::string impersonate_extra_header(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kTokenMarks = "!#$&'*+-.^_`|~";
  std::string out = "Impersonate-Extra-";
  for (unsigned char c : key) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       kTokenMarks.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Resources::Resources(Client client, ResourceKind kind, std::string namespace_)
    : client_(std::move(client)), kind_(kind), namespace_(std::move(namespace_)) {}

// Namespaces are cluster-wide, so namespace_ plays no part in their path. Pods and Secrets sit
// beneath it. A new ResourceKind needs a case here, or it falls through to an empty path.
std::string Resources::collection_path() const {
  switch (kind_) {
    case ResourceKind::Namespace:
      return "/api/v1/namespaces";
    case ResourceKind::Pod:
      return "/api/v1/namespaces/" + query_escape(namespace_) + "/pods";
    case ResourceKind::Secret:
      return "/api/v1/namespaces/" + query_escape(namespace_) + "/secrets";
  }
  return {};
}

// For a Pod "web-0" in namespace "jobs" this gives "/api/v1/namespaces/jobs/pods/web-0".
std::string Resources::object_path(const std::string& name) const {
  return collection_path() + "/" + query_escape(name);
}

namespace {

// Turns send()'s result into an object, checking in order for a failed request, a status outside
// 200 to 299, and a body that is not JSON. The status comes before parsing so that an HTML error
// page is reported by its HTTP code and not as a Decode error. An empty body with a 2xx status is
// a Decode error.
vorn::Result<Json, KubeError> object_answer(vorn::Result<http::Response, KubeError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_error(*answer));
  auto body = json::parse(answer->body);
  if (!body)
    return std::unexpected(
        KubeError{KubeError::Kind::Decode, "the API's answer is not JSON: " + body.error().message()});
  return std::move(*body);
}

}  // namespace

// An object that does not exist comes back as an error of kind Status with code 404, not as an
// empty value.
vorn::Result<Json, KubeError> Resources::get(const std::string& name) const {
  return object_answer(client_.send(http::Method::Get, object_path(name)));
}

vorn::Result<Json, KubeError> Resources::create(const Json& object) const {
  return object_answer(client_.send(http::Method::Post, collection_path(), json::dump(object)));
}

// The preconditions tie the deletion to one particular object. A pod recreated under the same name
// has a new uid, so the API answers 409 Conflict for the old uid and leaves the new pod alone.
// With neither option set, the member is left out and the name alone decides.
vorn::Result<Json, KubeError> Resources::remove(const std::string& name, const DeleteOptions& options) const {
  json::OrderedJson body{{"apiVersion", "v1"}, {"kind", "DeleteOptions"}};
  if (options.uid || options.resource_version) {
    json::OrderedJson pre = json::OrderedJson::object();
    if (options.uid) pre["uid"] = *options.uid;
    if (options.resource_version) pre["resourceVersion"] = *options.resource_version;
    body["preconditions"] = pre;
  }
  return object_answer(client_.send(http::Method::Delete, object_path(name), json::dump(body)));
}

// Unlike the other operations, this returns the answer without checking its status or parsing it.
// The caller must look at the head's status before reading the body as a list, and can pass both
// to status_error() when it reports a failure.
vorn::Result<ListAnswer, KubeError> Resources::list_raw(const std::string& label_selector) const {
  std::string path = collection_path();
  if (!label_selector.empty()) path += "?labelSelector=" + query_escape(label_selector);
  // The buffer holds what the HTTP client lets through, so the client's own
  // limit is the one that refuses a longer answer.
  auto body = memory::PageBuffer::reserve(kMaxBodyBytes);
  if (!body) return std::unexpected(KubeError{KubeError::Kind::Transport, "cannot hold the answer: " + body.error()});
  auto head = client_.send(http::Method::Get, path, {}, &*body);
  if (!head) return std::unexpected(std::move(head.error()));
  return ListAnswer{std::move(*head), std::move(*body)};
}

}  // namespace vorn::platform::kube
