#pragma once
// A small Kubernetes API client: a connection made from a kubeconfig
// context (server, CA, client certificate, bearer token, basic
// credentials or an exec credential plugin), and typed namespace, pod and
// Secret operations with label selectors and deletion preconditions.
// Objects are the API's own JSON documents. Calls block; they are meant for
// a program that does one thing at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/memory/page_buffer.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::kube {

struct KubeError {
  enum class Kind {
    Config,     // the kubeconfig cannot be turned into a connection
    Plugin,     // the credential plugin failed
    Transport,  // no answer (connection, TLS, time-out)
    Status,     // the API answered with an error status
    Decode,     // the answer could not be read
  };
  Kind kind = Kind::Config;
  std::string text;
  // For Status: the HTTP code and the Status object's reason and message.
  // For Transport: the code of an answer whose head had arrived when its
  // body was lost (0 when nothing of the answer came).
  int code = 0;
  std::string reason;
  std::string api_message;

  // One line; for Status "<API message> (HTTP <code>, reason <reason>)", or
  // without an API message "the API answered HTTP <code>" and the reason.
  std::string message() const;
  bool is_reason(std::string_view r) const { return kind == Kind::Status && reason == r; }
};

// Told how a wait on a peer goes, for a caller that shows progress: `what`
// is waited for ("the API server to answer GET /api/v1/…", "the credential
// plugin "…" to answer"), at most `bound`. Called with 0 s when a wait
// starts, then each time another whole second has passed.
using WaitReport =
    std::function<void(const std::string& what, std::chrono::seconds waited, std::chrono::seconds bound)>;

// The most of a credential plugin's standard error kept in one run for a
// PluginStderrSink: whole lines, in order; what comes after is counted.
inline constexpr std::size_t kMaxPluginStderrBytes = std::size_t{64} << 10;

// What a credential plugin wrote to its standard error in one run.
struct PluginStderr {
  std::vector<std::string> lines;  // without their "\n"; a last unended line too
  std::uint64_t left_out = 0;      // bytes after the last line kept
  // Every credential of the connection and of the plugin's answer: a plugin
  // may echo the token it has just given, which its caller does not know yet.
  std::vector<std::string> secrets;
};

// Given the plugin's standard error once its run has ended, however it
// ended, so that a caller shows it through its own redaction. While the
// plugin runs its standard error is read beside its answer, so that neither
// stream stalls it.
using PluginStderrSink = std::function<void(const PluginStderr&)>;

// Everything needed to reach the API server as one user.
struct ClientConfig {
  std::string server;
  std::string ca_pem;
  bool insecure_skip_tls_verify = false;
  // The name the server's certificate must hold and the SNI sent, in place
  // of the server URL's host.
  std::string tls_server_name;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string token;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::filesystem::path exec_origin;  // where a relative plugin path starts
  // Sent as Impersonate-User, -Uid, -Group and -Extra-<key> on every request.
  std::string impersonate_user;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_extra;
  // What a plugin that asks for the cluster's information is told beside
  // the server, the TLS settings above: the certificate authority in base64,
  // the proxy-url as written, disable-compression, and the cluster's exec
  // extension.
  std::string cluster_ca_data;
  std::string cluster_proxy_url;
  bool cluster_disable_compression = false;
  std::optional<json::Json> cluster_exec_config;
  // The cluster's proxy-url, checked and written out again: every request
  // goes through it (http, https or socks5), whatever the environment says.
  // Without one, the environment's proxy as kubectl reads it
  // (environment_proxy).
  std::string proxy_url;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // How long the credential plugin may take.
  std::chrono::milliseconds plugin_limit{std::chrono::seconds(60)};
  // Told about each request and each run of the plugin while it lasts.
  WaitReport on_wait;
  // Unset, the plugin's standard error is this process's own, as kubectl
  // leaves it.
  PluginStderrSink on_plugin_stderr;
};

// The context `context` (the current one when empty) with its cluster and
// user; files named by the kubeconfig are read here. Refused as kubectl
// refuses them: a certificate authority together with
// insecure-skip-tls-verify, a bearer token (inline or from tokenFile)
// together with a username or password, and impersonated groups, uid or
// extra fields without a user to impersonate, a credential plugin with an
// auth-provider or without a command, an apiVersion, a name for each of its
// variables or a known interactiveMode, an auth-provider other than oidc
// (kubectl has no other), a proxy-url other than http, https or socks5, and
// a tokenFile that holds no token when there is no inline token. A
// tokenFile is read in place of an inline token, as kubectl reads it.
[[nodiscard]] vorn::Result<ClientConfig, KubeError> client_config(const Kubeconfig& config,
                                                                  const std::optional<std::string>& context);

// What a credential plugin gave.
struct ExecCredential {
  std::string token;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::optional<std::int64_t> expires;  // Unix seconds
};

// Runs the plugin once with the ExecCredential exchange (its input in
// KUBERNETES_EXEC_INFO, with the cluster's information when the plugin asks
// for it; its answer on standard output; never interactive),
// within config.plugin_limit; its standard error goes to
// config.on_plugin_stderr when that is set.
[[nodiscard]] vorn::Result<ExecCredential, KubeError> run_exec_plugin(const ClientConfig& config);

class Client {
 public:
  // Runs the credential plugin when the user has one. Refused, before the
  // plugin runs, when a token, a username or password, or a plugin would be
  // sent over plain http to a server that is not a loopback address; a
  // loopback server is then reached at the address as parsed.
  [[nodiscard]] static vorn::Result<Client, KubeError> create(ClientConfig config);

  // One request to `path` (with its query); the answer whatever its status.
  // A 401 with a plugin credential runs the plugin again and retries once.
  // With `into`, the answer's body goes there (emptied first) instead of
  // into the Response.
  [[nodiscard]] vorn::Result<http::Response, KubeError> send(http::Method method, const std::string& path,
                                                             std::string body = {},
                                                             memory::PageBuffer* into = nullptr) const;

  // The number of requests sent.
  std::uint64_t requests() const;

  // Every credential this client has sent or may send (bearer tokens, the
  // plugin's among them, the password and its Basic form, client keys), so
  // that a caller can keep them out of what it shows.
  std::vector<std::string> credentials() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The most of an answer's body that is read.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// The error status of a non-2xx answer, read from its Status object when it
// has one (in `body`, or the response's own); without one it has no reason,
// whatever its code.
KubeError status_error(const http::Response& response);
KubeError status_error(const http::Response& head, std::string_view body);

// The answer of a list: its status and headers, and its body in a buffer of
// its own, which a reader can give back as it goes (a pod list can run to
// tens of megabytes).
struct ListAnswer {
  http::Response head;
  memory::PageBuffer body;
};

enum class ResourceKind { Namespace, Pod, Secret };

struct DeleteOptions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

// Namespaces (cluster-scoped), or pods or Secrets of one namespace.
class Resources {
 public:
  Resources(Client client, ResourceKind kind, std::string namespace_ = {});

  [[nodiscard]] vorn::Result<json::Json, KubeError> get(const std::string& name) const;
  [[nodiscard]] vorn::Result<json::Json, KubeError> create(const json::Json& object) const;
  // The deleted object or the API's Status; preconditions are checked by
  // the server (a mismatch is a Status with reason "Conflict").
  [[nodiscard]] vorn::Result<json::Json, KubeError> remove(const std::string& name,
                                                           const DeleteOptions& options = {}) const;
  // The raw answer of a list with a label selector: status, headers (the
  // "Date" among them) and body, for the caller to read.
  [[nodiscard]] vorn::Result<ListAnswer, KubeError> list_raw(const std::string& label_selector) const;

  std::string collection_path() const;
  std::string object_path(const std::string& name) const;

 private:
  Client client_;
  ResourceKind kind_;
  std::string namespace_;
};

// The proxy kubectl takes from the environment for requests to `server`
// (Go's ProxyFromEnvironment), empty for none: HTTPS_PROXY, else
// https_proxy, for an https server and HTTP_PROXY, else http_proxy, for an
// http one, "http://" put before a setting without a scheme. Never one for
// localhost or a loopback address (127.0.0.0/8, [::1]: decided on the parsed
// host), nor for a host that NO_PROXY, else no_proxy, excludes. Its entries,
// separated by commas: "*" for every host, an address or a CIDR range, or a
// domain that matches itself and its subdomains (only its subdomains with
// "." or "*." first); an address or a domain may carry a port.
std::string environment_proxy(std::string_view server);

// Percent-encodes a query value.
std::string query_escape(std::string_view value);

// The header that carries one impersonated extra field: "Impersonate-Extra-"
// and the key with every byte that may not stand in a header name, and "%",
// percent-encoded, as client-go writes it.
std::string impersonate_extra_header(std::string_view key);

}  // namespace vorn::platform::kube
