#include "platform/kube/client.hpp"

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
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

// The most of a credential plugin's answer that is read: an ExecCredential
// holds a token or a certificate and key, a few kilobytes.
constexpr std::size_t kMaxPluginAnswerBytes = std::size_t{1} << 20;

struct PluginRun {
  enum class Failure { Start, Io, Late, TooLarge };
  struct Error {
    Failure kind;
    std::string text;
  };
  process::ExitStatus status;
  std::string out;
};

// The plugin's standard error as it arrives, cut into lines; past
// kMaxPluginStderrBytes only counted, so that a plugin writing without end
// neither stalls nor fills our memory. A line is kept whole or not at all.
class StderrLines {
 public:
  void add(std::string_view bytes) {
    while (!full_ && !bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (kept_ + partial_.size() + piece.size() > kMaxPluginStderrBytes) {
        full_ = true;
        left_out_ += partial_.size();
        partial_.clear();
        break;
      }
      partial_.append(piece);
      if (end == std::string_view::npos) return;
      kept_ += partial_.size() + 1;
      lines_.push_back(std::move(partial_));
      partial_.clear();
      bytes.remove_prefix(end + 1);
    }
    left_out_ += bytes.size();
  }

  PluginStderr take() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    PluginStderr out;
    out.lines = std::move(lines_);
    out.left_out = left_out_;
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::string partial_;
  std::size_t kept_ = 0;
  std::uint64_t left_out_ = 0;
  bool full_ = false;
};

// Runs the plugin to its end with its output: at most `limit` in all, and
// once it has exited, a moment for the rest of its output, so a process it
// left behind holding a pipe does not hold the deploy. An answer past
// kMaxPluginAnswerBytes ends the run at once: the plugin would wait for it
// to be read. With `err`, its standard error is read at the same time into
// `err`; else it is ours. Its whole process group is killed when we are
// done with it.
vorn::Result<PluginRun, PluginRun::Error> run_plugin(const process::SpawnOptions& options,
                                                     std::chrono::milliseconds limit, StderrLines* err,
                                                     const std::function<void(std::chrono::seconds)>& on_wait) {
  using Error = PluginRun::Error;
  using Failure = PluginRun::Failure;
  asio::io_context ctx;
  process::SpawnOptions spawn = options;
  spawn.stdout_mode = process::Stdio::Pipe;
  if (err != nullptr) spawn.stderr_mode = process::Stdio::Pipe;
  auto child = process::Child::spawn(ctx.get_executor(), spawn);
  if (!child) return std::unexpected(Error{Failure::Start, child.error().message()});
  auto out = std::move(*child->take_stdout());
  process::PipeReader errors;
  if (err != nullptr) errors = std::move(*child->take_stderr());
  bool out_open = true;
  bool err_open = errors.is_open();
  PluginRun run;
  const std::string too_large = "wrote more than " + std::to_string(kMaxPluginAnswerBytes) +
                                " bytes to its standard output, more than an ExecCredential may hold; it was stopped";
  std::array<char, 16384> buffer;
  // One read's outcome: the bytes kept, the stream closed at its end or on a
  // failed read of the standard error (so that a plugin still writing there
  // is not left blocked), or the run's failure. True when there may be more.
  auto take = [&](bool from_out,
                  vorn::Result<std::optional<std::size_t>, process::ProcessError> n) -> vorn::Result<bool, Error> {
    if (!n && from_out) return std::unexpected(Error{Failure::Io, n.error().message()});
    if (!n || (*n && **n == 0)) {
      if (!n) errors.close();
      (from_out ? out_open : err_open) = false;
      return false;
    }
    if (!*n) return false;  // nothing there yet
    const std::string_view got(buffer.data(), **n);
    if (!from_out) {
      err->add(got);
      return true;
    }
    if (run.out.size() + got.size() > kMaxPluginAnswerBytes)
      return std::unexpected(Error{Failure::TooLarge, too_large});
    run.out.append(got);
    return true;
  };
  auto read_now = [&](bool from_out) {
    return (from_out ? out : errors).try_read_some(std::span(buffer.data(), buffer.size()));
  };
  // Both streams to their ends, one read per wake-up so that the time limit
  // is seen however fast the plugin writes.
  auto read_streams = [&]() -> async::awaitable<vorn::Result<void, Error>> {
    while (out_open || err_open) {
      auto ready = co_await async::select(async::when(out_open, out.wait_readable()),
                                          async::when(err_open, errors.wait_readable()));
      if (ready.index() > 1) co_return std::unexpected(Error{Failure::Io, "the read was cancelled"});
      const bool from_out = ready.index() == 0;
      auto& waited = from_out ? std::get<0>(ready) : std::get<1>(ready);
      auto taken = take(from_out, waited ? read_now(from_out) : std::unexpected(std::move(waited.error())));
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
    co_return vorn::Result<void, Error>{};
  };
  // Once the plugin has exited, all it wrote is in the pipes: read whole
  // without waiting, however long a loaded machine takes over it, so only a
  // process it left behind is bounded by the moment that follows.
  // A pipe holds at most 1 MiB (Linux's largest pipe size by default), so a
  // stream that still has more was written after the exit, by a process the
  // plugin left behind.
  auto drain = [&]() -> vorn::Result<void, Error> {
    for (const bool from_out : {true, false}) {
      for (std::size_t read = 0; (from_out ? out_open : err_open) && read < (std::size_t{1} << 20);) {
        auto more = take(from_out, read_now(from_out));
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        read += buffer.size();
      }
    }
    return {};
  };
  auto body = [&]() -> async::awaitable<vorn::Result<void, Error>> {
    auto first = co_await async::select(read_streams(), child->wait());
    if (first.index() == 0) {
      if (auto& read = std::get<0>(first); !read) co_return std::unexpected(std::move(read.error()));
      auto status = co_await child->wait();
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
    } else if (first.index() == 1) {
      auto& status = std::get<1>(first);
      if (!status) co_return std::unexpected(Error{Failure::Io, status.error().message()});
      run.status = *status;
      if (auto drained = drain(); !drained) {
        if (drained.error().kind == Failure::TooLarge) co_return std::unexpected(std::move(drained.error()));
        co_return vorn::Result<void, Error>{};
      }
      auto rest = co_await async::with_timeout(read_streams(), std::chrono::seconds(1));
      if (rest && !*rest && rest->error().kind == Failure::TooLarge)
        co_return std::unexpected(std::move(rest->error()));
    }
    co_return vorn::Result<void, Error>{};
  };
  // Told each second while the plugin runs; it ends with the run.
  auto ticker = [&]() -> async::awaitable<void> {
    for (std::chrono::seconds waited{1};; ++waited) {
      if (!co_await async::sleep_for(async::steady_clock(), std::chrono::seconds(1))) co_return;
      on_wait(waited);
    }
  };
  on_wait(std::chrono::seconds(0));
  auto raced = async::block_on(ctx, async::select(async::with_timeout(body(), limit), ticker()));
  if (raced.index() != 0) return std::unexpected(Error{Failure::Io, "the plugin's run was cancelled"});
  auto& done = std::get<0>(raced);
  if (!done) {
    return std::unexpected(Error{Failure::Late, "did not finish within " + async::format_duration(limit)});
  }
  if (!*done) return std::unexpected(std::move(done->error()));
  return run;
}

// An auth-provider as kubectl takes it, whatever else the user has: oidc
// with a client-id and an issuer; gcp and azure are gone from kubectl, and
// nothing else was ever built in.
vorn::Result<void, KubeError> check_auth_provider(const UserEntry& u, const std::string& who) {
  const std::string refused = who + " authenticates with the auth-provider " + q(u.auth_provider);
  if (u.auth_provider == "gcp") {
    return config_error(refused +
                        "; kubectl refuses this too (The gcp auth plugin has been removed. Please use the "
                        "\"gke-gcloud-auth-plugin\" kubectl/client-go credential plugin instead. See "
                        "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for "
                        "further details)");
  }
  if (u.auth_provider == "azure") {
    return config_error(refused +
                        "; kubectl refuses this too (The azure auth plugin has been removed. Please use the "
                        "https://github.com/Azure/kubelogin kubectl/client-go credential plugin instead. See "
                        "https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
                        "#client-go-credential-plugins for further details)");
  }
  if (u.auth_provider != "oidc") {
    return config_error(refused +
                        ", which is not supported; kubectl refuses this too (no Auth Provider found for name " +
                        q(u.auth_provider) + "). Use a credential plugin (exec) instead.");
  }
  // kubectl's own words for these two.
  if (!u.auth_provider_config.contains("client-id") || u.auth_provider_config.at("client-id").empty()) {
    return config_error(who +
                        "'s oidc auth-provider has no client-id; kubectl refuses this too (Must provide "
                        "client-id)");
  }
  if (!u.auth_provider_config.contains("idp-issuer-url") || u.auth_provider_config.at("idp-issuer-url").empty()) {
    return config_error(who +
                        "'s oidc auth-provider has no idp-issuer-url; kubectl refuses this too (Must provide "
                        "idp-issuer-url)");
  }
  return {};
}

// The id-token of an oidc auth-provider, as kubectl sends it when the user
// has no token or basic credentials: a JWT that is valid for ten seconds
// more. A token that has to be refreshed is not: that asks the issuer for a
// new one and writes it back into the kubeconfig, which kubectl does and
// this client leaves to it.
vorn::Result<std::string, KubeError> oidc_id_token(const UserEntry& u, const std::string& who) {
  const auto it = u.auth_provider_config.find("id-token");
  const std::string token = it == u.auth_provider_config.end() ? std::string() : it->second;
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
constexpr std::string_view kV1alpha1 = "client.authentication.k8s.io/v1alpha1";

// A credential plugin as kubectl checks it before it connects, whether or
// not the user's other credentials leave it unused. `name` is the user's
// name as kubectl writes it in its own words.
vorn::Result<void, KubeError> check_exec(const UserEntry& u, const std::string& name, const std::string& who) {
  const ExecConfig& exec = *u.exec;
  const std::string plugin = who + "'s credential plugin";
  const std::string use = " for " + name + " to use exec authentication plugin)";
  if (!u.auth_provider.empty()) {
    return config_error(who +
                        " sets both an auth-provider and a credential plugin (exec); kubectl refuses this too "
                        "(authProvider cannot be provided in combination with an exec plugin for " +
                        name + "). Remove one of the two.");
  }
  if (exec.command.empty()) {
    return config_error(plugin + " names no command; kubectl refuses this too (command must be specified" + use);
  }
  if (exec.api_version.empty()) {
    return config_error(plugin + " has no apiVersion; kubectl refuses this too (apiVersion must be specified" + use);
  }
  for (const auto& [variable, value] : exec.env) {
    if (variable.empty()) {
      return config_error(plugin +
                          " sets an environment variable without a name; kubectl refuses this too (env variable name "
                          "must be specified" +
                          use);
    }
  }
  // kubectl fills in IfAvailable for the older versions only.
  const bool older = exec.api_version == kV1beta1 || exec.api_version == kV1alpha1;
  const std::string mode = exec.interactive_mode.empty() && older ? "IfAvailable" : exec.interactive_mode;
  if (mode.empty()) {
    return config_error(plugin +
                        " has no interactiveMode; kubectl refuses this too (interactiveMode must be specified" + use +
                        ". Set it to Never.");
  }
  if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    return config_error(plugin + " has the interactiveMode " + q(mode) +
                        ", which is none of Never, IfAvailable and Always; kubectl refuses this too (invalid "
                        "interactiveMode for " +
                        name + ": " + q(mode) + ")");
  }
  return {};
}

// A token longer than this is refused where it is read: no real one comes
// near it, and an HTTP request head (curl's, the API server's) holds 1 MiB
// at most, whose limit would fail the request without saying why.
std::string token_too_large(std::string_view what, std::size_t size) {
  return std::string(what) + " is " + std::to_string(size) + " bytes long, more than the " +
         std::to_string(kMaxTokenBytes) + " bytes a bearer token may have";
}

// The bearer token of the kubeconfig's user. The file wins over an inline
// token: that is how a rotated token is read. As kubectl does, a file that
// cannot be read, or holds no token, leaves the inline token in use. Without
// one, a file that cannot be read fails, and so does one that holds no
// token: kubectl stops there too, or asks on the terminal for a username
// and password when the user has nothing else.
vorn::Result<std::string, KubeError> bearer_token(const UserEntry& u, const std::string& who) {
  if (u.token_file.empty()) return u.token;
  const std::filesystem::path path = resolve(u.origin, u.token_file);
  auto bytes = read_file_bytes(path, kMaxTokenBytes);
  if (!bytes && bytes.error().too_large) {
    return config_error(token_too_large("the token file " + path.string() + " of " + who, *bytes.error().too_large));
  }
  const std::string_view token = bytes ? text::trim(*bytes) : std::string_view();
  if (!token.empty()) return std::string(token);
  if (!u.token.empty()) return u.token;
  if (!bytes) return config_error("the token file of " + who + ": " + bytes.error().text);
  const std::string file = "the token file " + path.string() + " of " + who;
  const std::string again = " Write the token into the file, then try again.";
  // kubectl sends white space as it is, which no server takes.
  if (!bytes->empty()) return config_error(file + " holds only white space; kubectl fails with it too." + again);
  const bool other =
      !u.client_certificate.empty() || !u.client_certificate_data.empty() || u.exec || !u.auth_provider.empty();
  if (other) {
    return config_error(file + " is empty; kubectl refuses this too (read empty token from file " + q(path.string()) +
                        ")." + again);
  }
  return config_error(file +
                      " is empty, and the user has no other credential; kubectl would ask for a username and "
                      "password, which this program cannot." +
                      again);
}

// A URL's user information as sent: %XX escapes decoded (a malformed one
// stays as written).
std::string percent_decoded(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// How a proxy URL is shown: as written, with the password of its user
// information hidden as Go's URL.Redacted hides it.
std::string shown_proxy(const std::string& raw) {
  const auto scheme = raw.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = raw.rfind('@', raw.find_first_of("/?#", from));
  if (at == std::string::npos || at < from) return raw;
  const auto colon = raw.find(':', from);
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

// The cluster's proxy-url as kubectl takes it (in kubectl's words when it
// does not), written out again for the HTTP client.
vorn::Result<std::string, KubeError> proxy_of(const ClusterEntry& c, const std::string& cluster) {
  if (c.proxy_url.empty()) return std::string();
  auto parsed = url::parse(c.proxy_url);
  const std::string invalid =
      "invalid 'proxy-url' " + q(shown_proxy(c.proxy_url)) + " for cluster " + q(cluster) + ": ";
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return config_error(invalid + "could not parse: " + shown_proxy(c.proxy_url));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5") {
    return config_error(invalid + "unsupported scheme " + q(parsed->scheme) + ", must be http, https, or socks5");
  }
  return parsed->href();
}

}  // namespace

std::string KubeError::message() const {
  if (kind != Kind::Status) return text;
  // The text names the status already; the API's own message does not.
  if (api_message.empty()) return reason.empty() ? text : text + " (reason " + reason + ")";
  std::string out = api_message + " (HTTP " + std::to_string(code);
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
  auto proxy = proxy_of(c, ctx->second.cluster);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  ClientConfig out;
  out.proxy_url = std::move(*proxy);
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
  if (u.exec) {
    if (auto refused = check_exec(u, ctx->second.user, who); !refused)
      return std::unexpected(std::move(refused.error()));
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
  if (!u.auth_provider.empty()) {
    if (auto refused = check_auth_provider(u, who); !refused) return std::unexpected(std::move(refused.error()));
  }
  if (u.token.size() > kMaxTokenBytes) return config_error(token_too_large("the token of " + who, u.token.size()));
  auto token = bearer_token(u, who);
  if (!token) return std::unexpected(std::move(token.error()));
  out.token = std::move(*token);
  const bool has_cert = !out.client_cert_pem.empty() && !out.client_key_pem.empty();
  // The provider's token goes only where no other credential sets the
  // Authorization header (kubectl's provider leaves one that is set alone).
  if (!u.auth_provider.empty() && out.token.empty() && u.username.empty()) {
    auto id_token = oidc_id_token(u, who);
    if (!id_token) return std::unexpected(std::move(id_token.error()));
    if (id_token->size() > kMaxTokenBytes) {
      return config_error(token_too_large(who + "'s oidc id-token", id_token->size()));
    }
    out.token = std::move(*id_token);
  }
  out.username = u.username;
  out.password = u.password;
  // As kubectl does, a credential plugin is not run for a user who has a
  // token, basic credentials or a client certificate and key already.
  if (!has_token && u.auth_provider.empty() && u.username.empty() && !has_cert) out.exec = u.exec;
  out.exec_origin = u.origin;
  out.impersonate_user = u.impersonate;
  out.impersonate_uid = u.impersonate_uid;
  out.impersonate_groups = u.impersonate_groups;
  out.impersonate_extra = u.impersonate_extra;
  return out;
}

namespace {

// Every credential the connection was given: the bearer token, the password
// and its Basic form, the client key as PEM and in Base64, and the proxy's
// password as written, decoded and in the Basic form sent to an http proxy.
std::vector<std::string> given_credentials(const ClientConfig& config) {
  std::vector<std::string> out;
  for (const std::string* c : {&config.token, &config.password, &config.client_key_pem}) {
    if (!c->empty()) out.push_back(*c);
  }
  if (!config.client_key_pem.empty()) out.push_back(encoding::base64_encode(config.client_key_pem));
  if (!config.username.empty() || !config.password.empty()) {
    out.push_back(encoding::base64_encode(config.username + ":" + config.password));
  }
  if (auto proxy = url::parse(config.proxy_url); proxy && !proxy->password.empty()) {
    out.push_back(proxy->password);
    const std::string user = percent_decoded(proxy->username);
    const std::string password = percent_decoded(proxy->password);
    out.push_back(password);
    out.push_back(encoding::base64_encode(user + ":" + password));
  }
  return out;
}

// The token and key a plugin's answer holds, whether or not the answer is
// taken.
void add_answer_secrets(std::string_view answer, std::vector<std::string>& out) {
  const auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return;
  const auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_object()) return;
  for (const char* field : {"token", "clientKeyData"}) {
    if (auto value = json::text_or(*status, field); !value.empty()) out.push_back(std::move(value));
  }
}

// The credential in a run's answer, or why there is none.
vorn::Result<ExecCredential, KubeError> answer_of(const ExecConfig& exec,
                                                  const vorn::Result<PluginRun, PluginRun::Error>& ran) {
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
  if (out.token.size() > kMaxTokenBytes) {
    return plugin_error(token_too_large("the token of the credential plugin " + q(exec.command), out.token.size()));
  }
  if (const auto expiry = json::text_or(*status, "expirationTimestamp"); !expiry.empty()) {
    if (auto t = time::parse_rfc3339(expiry)) out.expires = t->seconds;
  }
  return out;
}

}  // namespace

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
  const std::string what = "the credential plugin " + q(exec.command) + " to answer";
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(config.plugin_limit);
  StderrLines err;
  auto ran = run_plugin(options, config.plugin_limit, config.on_plugin_stderr ? &err : nullptr,
                        [&](std::chrono::seconds waited) {
                          if (config.on_wait) config.on_wait(what, waited, bound);
                        });
  if (config.on_plugin_stderr) {
    PluginStderr written = err.take();
    if (!written.lines.empty() || written.left_out > 0) {
      written.secrets = given_credentials(config);
      if (ran) add_answer_secrets(ran->out, written.secrets);
      config.on_plugin_stderr(written);
    }
  }
  return answer_of(exec, ran);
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
  o.proxy = c.proxy_url;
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
  state->credentials = given_credentials(config);
  if (!state->token.empty()) state->credentials.push_back(state->token);
  if (credential && !credential->client_key_pem.empty()) state->credentials.push_back(credential->client_key_pem);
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
    if (s.config.on_wait) {
      // Asked several times a second while the request waits; it never stops
      // the request, the time limit does.
      const auto bound = std::chrono::duration_cast<std::chrono::seconds>(s.config.timeout);
      const std::string what =
          "the API server to answer " + std::string(http::method_name(method)) + " " + path.substr(0, path.find('?'));
      const auto start = std::chrono::steady_clock::now();
      s.config.on_wait(what, std::chrono::seconds(0), bound);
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
