#include "platform/kube/client.hpp"

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timeout.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/lenient.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::kube {
namespace {

namespace async = vorn::platform::async;
using json::Json;

std::unexpected<KubeError> config_error(std::string text) {
  return std::unexpected(KubeError{KubeError::Kind::Config, std::move(text)});
}

std::unexpected<KubeError> plugin_error(std::string text) {
  return std::unexpected(KubeError{KubeError::Kind::Plugin, std::move(text)});
}

std::string q(std::string_view s) { return text::quoted(s); }

// Inline base64 data, else the referenced file, else nothing.
vorn::Result<std::string, KubeError> pem_of(const std::filesystem::path& origin, const std::string& path,
                                            const std::string& data, std::string_view what) {
  if (!data.empty()) {
    auto decoded = encoding::base64_decode_to_string(data);
    if (!decoded) return config_error(std::string(what) + " is not valid base64");
    return std::move(*decoded);
  }
  if (path.empty()) return std::string();
  auto bytes = read_file_bytes(resolve(origin, path));
  if (!bytes) return config_error(std::string(what) + ": " + bytes.error().text);
  return std::move(*bytes);
}

struct PluginRun {
  enum class Failure { Start, Io, Late };
  struct Error {
    Failure kind;
    std::string text;
  };
  process::ExitStatus status;
  std::string out;
};

// Runs the plugin to its end with its output: at most `limit` in all, and
// once it has exited, a moment for the rest of its output, so a process it
// left behind holding the pipe does not hold the deploy. Its whole process
// group is killed when we are done with it.
vorn::Result<PluginRun, PluginRun::Error> run_plugin(const process::SpawnOptions& options,
                                                     std::chrono::milliseconds limit) {
  using Error = PluginRun::Error;
  using Failure = PluginRun::Failure;
  asio::io_context ctx;
  process::SpawnOptions spawn = options;
  spawn.stdout_mode = process::Stdio::Pipe;
  auto child = process::Child::spawn(ctx.get_executor(), spawn);
  if (!child) return std::unexpected(Error{Failure::Start, child.error().message()});
  auto pipe = std::move(*child->take_stdout());
  PluginRun run;
  auto read_all = [&]() -> async::awaitable<vorn::Result<void, process::ProcessError>> {
    std::array<char, 4096> buffer;
    while (run.out.size() < (1u << 20)) {
      auto n = co_await pipe.read_some(std::span(buffer.data(), buffer.size()));
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      run.out.append(buffer.data(), *n);
    }
    co_return vorn::Result<void, process::ProcessError>{};
  };
  auto body = [&]() -> async::awaitable<vorn::Result<void, Error>> {
    auto first = co_await async::select(read_all(), child->wait());
    if (first.index() == 0) {
      if (auto& read = std::get<0>(first); !read) co_return std::unexpected(Error{Failure::Io, read.error().message()});
      auto status = co_await child->wait();
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
    } else if (first.index() == 1) {
      auto& status = std::get<1>(first);
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
      (void)co_await async::with_timeout(read_all(), std::chrono::seconds(1));
    }
    co_return vorn::Result<void, Error>{};
  };
  auto done = async::block_on(ctx, async::with_timeout(body(), limit));
  if (!done) {
    return std::unexpected(Error{Failure::Late, "did not finish within " + async::format_duration(limit)});
  }
  if (!*done) return std::unexpected(std::move(done->error()));
  return run;
}

// The id-token of an oidc auth-provider, as kubectl sends it: the provider
// needs a client-id and an issuer, and the token must be a JWT that is
// valid for ten seconds more. A token that has to be refreshed is not: that
// asks the issuer for a new one and writes it back into the kubeconfig,
// which kubectl does and this client leaves to it.
vorn::Result<std::string, KubeError> oidc_token(const UserEntry& u, const std::string& who) {
  if (u.auth_provider != "oidc") {
    return config_error(who + " authenticates with the auth-provider " + q(u.auth_provider) +
                        ", which is not supported; use a credential plugin (exec) instead");
  }
  const auto setting = [&](const std::string& key) {
    const auto it = u.auth_provider_config.find(key);
    return it == u.auth_provider_config.end() ? std::string() : it->second;
  };
  // kubectl's own words for these two.
  if (setting("client-id").empty()) {
    return config_error(who +
                        "'s oidc auth-provider has no client-id; kubectl refuses this too (Must provide "
                        "client-id)");
  }
  if (setting("idp-issuer-url").empty()) {
    return config_error(who +
                        "'s oidc auth-provider has no idp-issuer-url; kubectl refuses this too (Must provide "
                        "idp-issuer-url)");
  }
  const std::string token = setting("id-token");
  const std::string refresh =
      " and this program does not refresh it; run a kubectl command with this context to "
      "refresh it, then try again";
  if (token.empty()) return config_error(who + "'s oidc auth-provider has no id-token," + refresh);
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return config_error(who + "'s oidc id-token is not a valid JWT");
  }
  auto payload = encoding::base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return config_error(who + "'s oidc id-token is not a valid JWT");
  auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return config_error(who + "'s oidc id-token is not a valid JWT");
  const auto exp = claims->find("exp");
  const bool live =
      exp != claims->end() && exp->is_number() && exp->get<double>() > static_cast<double>(time::now_unix() + 10);
  if (!live) return config_error(who + "'s oidc id-token has expired," + refresh);
  return token;
}

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kV1beta1 = "client.authentication.k8s.io/v1beta1";

}  // namespace

std::string KubeError::message() const {
  if (kind != Kind::Status) return text;
  std::string out = api_message.empty() ? text : api_message;
  out += " (HTTP " + std::to_string(code);
  if (!reason.empty()) out += ", reason " + reason;
  out += ")";
  return out;
}

vorn::Result<ClientConfig, KubeError> client_config(const Kubeconfig& config,
                                                    const std::optional<std::string>& context) {
  const std::string name = context && !context->empty() ? *context : config.current_context;
  if (name.empty()) return config_error("the kubeconfig sets no current context");
  const auto ctx = config.contexts.find(name);
  if (ctx == config.contexts.end()) return config_error("context " + q(name) + " is not in the kubeconfig");
  const auto cluster = config.clusters.find(ctx->second.cluster);
  if (cluster == config.clusters.end()) {
    return config_error("cluster " + q(ctx->second.cluster) + " of context " + q(name) + " is not in the kubeconfig");
  }
  const ClusterEntry& c = cluster->second;
  if (c.server.empty()) return config_error("cluster " + q(ctx->second.cluster) + " has no server");

  const std::string where = "cluster " + q(ctx->second.cluster);
  if (c.insecure_skip_tls_verify && (!c.certificate_authority.empty() || !c.certificate_authority_data.empty())) {
    return config_error(where +
                        " sets a certificate authority and insecure-skip-tls-verify: true, which would not check the "
                        "server against that authority; kubectl refuses this too (specifying a root certificates "
                        "file with the insecure flag is not allowed). Remove one of the two.");
  }
  if (!c.certificate_authority.empty() && !c.certificate_authority_data.empty()) {
    return config_error(where +
                        " sets both certificate-authority-data and certificate-authority; kubectl refuses this too "
                        "(certificate-authority-data and certificate-authority are both specified for " +
                        ctx->second.cluster + ". certificate-authority-data will override.). Remove one of the two.");
  }
  ClientConfig out;
  out.server = c.server;
  while (out.server.ends_with('/')) out.server.pop_back();
  out.insecure_skip_tls_verify = c.insecure_skip_tls_verify;
  out.tls_server_name = c.tls_server_name;
  auto ca = pem_of(c.origin, c.certificate_authority, c.certificate_authority_data,
                   "the certificate authority of cluster " + q(ctx->second.cluster));
  if (!ca) return std::unexpected(std::move(ca.error()));
  out.ca_pem = std::move(*ca);
  out.cluster_ca_data = out.ca_pem.empty() ? std::string() : encoding::base64_encode(out.ca_pem);

  if (ctx->second.user.empty()) return out;
  const auto user = config.users.find(ctx->second.user);
  if (user == config.users.end()) {
    return config_error("user " + q(ctx->second.user) + " of context " + q(name) + " is not in the kubeconfig");
  }
  const UserEntry& u = user->second;
  const std::string who = "user " + q(ctx->second.user);
  if (!u.client_certificate.empty() && !u.client_certificate_data.empty()) {
    return config_error(who +
                        " sets both client-certificate-data and client-certificate; kubectl refuses this too "
                        "(client-cert-data and client-cert are both specified for " +
                        ctx->second.user + ". client-cert-data will override.). Remove one of the two.");
  }
  if (!u.client_key.empty() && !u.client_key_data.empty()) {
    return config_error(who +
                        " sets both client-key-data and client-key; kubectl refuses this too (client-key-data and "
                        "client-key are both specified for " +
                        ctx->second.user + "; client-key-data will override). Remove one of the two.");
  }
  auto cert = pem_of(u.origin, u.client_certificate, u.client_certificate_data, "the client certificate of " + who);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = pem_of(u.origin, u.client_key, u.client_key_data, "the client key of " + who);
  if (!key) return std::unexpected(std::move(key.error()));
  const bool has_token = !u.token.empty() || !u.token_file.empty();
  if (has_token && (!u.username.empty() || !u.password.empty())) {
    return config_error(who +
                        " sets both a bearer token and a username/password; kubectl refuses more than one "
                        "authentication method, so keep one of them");
  }
  if (u.impersonate.empty() &&
      (!u.impersonate_uid.empty() || !u.impersonate_groups.empty() || !u.impersonate_extra.empty())) {
    return config_error(who +
                        " asks for impersonated groups, a uid or extra fields without a user to impersonate (as); "
                        "kubectl refuses this too");
  }
  out.client_cert_pem = std::move(*cert);
  out.client_key_pem = std::move(*key);
  // The file wins over an inline token: that is how a rotated token is
  // read. As kubectl does, a file that cannot be read or holds no token
  // leaves the inline token in use, and fails only when there is none.
  out.token = u.token;
  if (!u.token_file.empty()) {
    auto token = read_file_bytes(resolve(u.origin, u.token_file));
    if (token && !text::trim(*token).empty()) {
      out.token = std::string(text::trim(*token));
    } else if (!token && u.token.empty()) {
      return config_error("the token file of " + who + ": " + token.error().text);
    }
  }
  if (!u.auth_provider.empty()) {
    auto id_token = oidc_token(u, who);
    if (!id_token) return std::unexpected(std::move(id_token.error()));
    out.token = std::move(*id_token);
  }
  out.username = u.username;
  out.password = u.password;
  // As kubectl does, a credential plugin is not run for a user who has a
  // token, basic credentials or a client certificate and key already.
  const bool has_cert = !out.client_cert_pem.empty() && !out.client_key_pem.empty();
  if (!has_token && u.auth_provider.empty() && u.username.empty() && !has_cert) out.exec = u.exec;
  out.exec_origin = u.origin;
  out.impersonate_user = u.impersonate;
  out.impersonate_uid = u.impersonate_uid;
  out.impersonate_groups = u.impersonate_groups;
  out.impersonate_extra = u.impersonate_extra;
  return out;
}

vorn::Result<ExecCredential, KubeError> run_exec_plugin(const ClientConfig& config) {
  const ExecConfig& exec = *config.exec;
  if (exec.command.empty()) return plugin_error("the credential plugin has no command");
  if (exec.api_version != kV1 && exec.api_version != kV1beta1) {
    return plugin_error("the credential plugin's apiVersion " + q(exec.api_version) + " is not supported");
  }
  if (exec.api_version == kV1 && exec.interactive_mode.empty()) {
    return plugin_error("the credential plugin needs an interactiveMode for " + std::string(kV1));
  }
  if (exec.interactive_mode == "Always") {
    return plugin_error("the credential plugin " + q(exec.command) +
                        " wants to be interactive, and this program cannot ask questions");
  }
  json::OrderedJson info{{"apiVersion", exec.api_version}, {"kind", "ExecCredential"}};
  json::OrderedJson spec{{"interactive", false}};
  if (exec.provide_cluster_info) {
    json::OrderedJson cluster{{"server", config.server}};
    if (!config.cluster_ca_data.empty()) cluster["certificate-authority-data"] = config.cluster_ca_data;
    if (config.insecure_skip_tls_verify) cluster["insecure-skip-tls-verify"] = true;
    if (!config.tls_server_name.empty()) cluster["tls-server-name"] = config.tls_server_name;
    spec["cluster"] = cluster;
  }
  info["spec"] = spec;

  process::SpawnOptions options;
  // A path of the kubeconfig's is relative to its file; a bare name is
  // looked up on PATH.
  options.program =
      exec.command.find('/') == std::string::npos ? exec.command : resolve(config.exec_origin, exec.command).string();
  options.args = exec.args;
  for (const auto& [n, v] : exec.env) options.set_env.emplace_back(n, v);
  options.set_env.emplace_back("KUBERNETES_EXEC_INFO", json::dump(info));
  options.stdin_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Inherit;
  auto ran = run_plugin(options, config.plugin_limit);
  if (!ran) {
    if (ran.error().kind != PluginRun::Failure::Start) {
      return plugin_error("the credential plugin " + q(exec.command) + " " + ran.error().text);
    }
    std::string text = "the credential plugin " + q(exec.command) + " could not be run: " + ran.error().text;
    if (!exec.install_hint.empty()) text += " (" + std::string(text::trim(exec.install_hint)) + ")";
    return plugin_error(std::move(text));
  }
  if (!ran->status.success()) {
    return plugin_error("the credential plugin " + q(exec.command) + " failed with " + ran->status.describe());
  }
  auto answer = json::parse(ran->out);
  if (!answer || !answer->is_object()) {
    return plugin_error("the credential plugin " + q(exec.command) + " did not answer with an ExecCredential");
  }
  if (json::text_or(*answer, "apiVersion") != exec.api_version) {
    return plugin_error("the credential plugin " + q(exec.command) + " answered with apiVersion " +
                        q(json::text_or(*answer, "apiVersion")) + " instead of " + q(exec.api_version));
  }
  const auto status = answer->find("status");
  if (status == answer->end() || !status->is_object()) {
    return plugin_error("the credential plugin " + q(exec.command) + " answered without a status");
  }
  ExecCredential out;
  out.token = json::text_or(*status, "token");
  out.client_cert_pem = json::text_or(*status, "clientCertificateData");
  out.client_key_pem = json::text_or(*status, "clientKeyData");
  if (out.token.empty() && (out.client_cert_pem.empty() || out.client_key_pem.empty())) {
    return plugin_error("the credential plugin " + q(exec.command) + " gave neither a token nor a certificate and key");
  }
  if (const auto expiry = json::text_or(*status, "expirationTimestamp"); !expiry.empty()) {
    if (auto t = time::parse_rfc3339(expiry)) out.expires = t->seconds;
  }
  return out;
}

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
  if (credential != nullptr && !credential->client_cert_pem.empty()) {
    o.client_cert_pem = credential->client_cert_pem;
    o.client_key_pem = credential->client_key_pem;
  }
  o.user_agent = "vorn-kube/0.1";
  o.max_idle_handles = 2;
  return o;
}

void add_impersonation(http::Headers& headers, const ClientConfig& c) {
  if (c.impersonate_user.empty()) return;
  headers.push_back({"Impersonate-User", c.impersonate_user});
  if (!c.impersonate_uid.empty()) headers.push_back({"Impersonate-Uid", c.impersonate_uid});
  for (const auto& group : c.impersonate_groups) headers.push_back({"Impersonate-Group", group});
  for (const auto& [key, values] : c.impersonate_extra) {
    const std::string name = impersonate_extra_header(key);
    for (const auto& value : values) headers.push_back({name, value});
  }
}

}  // namespace

namespace {

// Credentials go over plain http only to this machine, as every other
// client here sends them: judged on the parsed host, and the connection then
// goes to that host as parsed (never to the name as written, which a
// resolver could answer otherwise).
vorn::Result<void, KubeError> refuse_plain_http(ClientConfig& config) {
  const bool credentials =
      !config.token.empty() || !config.username.empty() || !config.password.empty() || config.exec.has_value();
  if (!credentials || !text::ascii::istarts_with(config.server, "http:")) return {};
  auto parsed = url::parse(config.server);
  const bool loopback = parsed && parsed->scheme == "http" && parsed->host && url::is_loopback_host(*parsed->host) &&
                        config.server.find('\\') == std::string::npos;
  if (!loopback) {
    const std::string host = parsed && parsed->host ? *parsed->host : config.server;
    return config_error("the cluster server " + q(config.server) + " is plain http to " + host +
                        ", which is not this machine: its credentials (bearer token, password or credential "
                        "plugin) would cross the network unencrypted; use https (plain http is accepted only for a "
                        "loopback address)");
  }
  config.server = parsed->href();
  while (config.server.ends_with('/')) config.server.pop_back();
  return {};
}

}  // namespace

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
  state->token = config.token;
  if (credential && !credential->token.empty()) {
    state->token = credential->token;
    state->expires = credential->expires;
  }
  for (const std::string* c : {&config.token, &config.password, &config.client_key_pem, &state->token}) {
    if (!c->empty()) state->credentials.push_back(*c);
  }
  if (!config.client_key_pem.empty()) state->credentials.push_back(encoding::base64_encode(config.client_key_pem));
  if (credential && !credential->client_key_pem.empty()) state->credentials.push_back(credential->client_key_pem);
  if (!config.username.empty() || !config.password.empty()) {
    state->credentials.push_back(encoding::base64_encode(config.username + ":" + config.password));
  }
  state->config = std::move(config);
  return Client(std::move(state));
}

std::uint64_t Client::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> Client::credentials() const {
  std::lock_guard lock(state_->mutex);
  return state_->credentials;
}

vorn::Result<http::Response, KubeError> Client::send(http::Method method, const std::string& path, std::string body,
                                                     memory::PageBuffer* into) const {
  State& s = *state_;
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
      token = s.token;
      ++s.requests;
    }
    http::Request request;
    request.method = method;
    request.url = s.config.server + path;
    request.headers.push_back({"Accept", "application/json"});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) {
      request.headers.push_back({"Authorization", "Bearer " + token});
    } else if (!s.config.username.empty()) {
      request.headers.push_back(
          {"Authorization", "Basic " + encoding::base64_encode(s.config.username + ":" + s.config.password)});
    }
    add_impersonation(request.headers, s.config);
    request.body = body;
    request.max_body_bytes = kMaxBodyBytes;
    if (into != nullptr) {
      into->clear();
      request.body_sink = [into](const http::Response&, std::string_view chunk) { return into->append(chunk); };
    }
    auto answer = s.http.send(request);
    if (!answer) {
      KubeError e{KubeError::Kind::Transport, answer.error().message()};
      e.code = answer.error().status;
      return std::unexpected(std::move(e));
    }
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

KubeError status_error(const http::Response& head, std::string_view body) {
  KubeError e;
  e.kind = KubeError::Kind::Status;
  e.code = head.status;
  e.text = "the API answered HTTP " + std::to_string(head.status);
  // The reason comes from a Status object alone: a proxy's 404 page says
  // nothing of whether the object exists.
  if (auto status = json::parse(body); status && status->is_object()) {
    if (auto it = status->find("reason"); it != status->end() && it->is_string()) e.reason = it->get<std::string>();
    if (auto it = status->find("message"); it != status->end() && it->is_string()) {
      e.api_message = it->get<std::string>();
    }
  }
  return e;
}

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

std::string Resources::object_path(const std::string& name) const {
  return collection_path() + "/" + query_escape(name);
}

namespace {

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

vorn::Result<Json, KubeError> Resources::get(const std::string& name) const {
  return object_answer(client_.send(http::Method::Get, object_path(name)));
}

vorn::Result<Json, KubeError> Resources::create(const Json& object) const {
  return object_answer(client_.send(http::Method::Post, collection_path(), json::dump(object)));
}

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
