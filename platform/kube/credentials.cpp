// The kubeconfig's credentials: a context's cluster and user checked as
// kubectl checks them and turned into a connection's settings.

#include <filesystem>
#include <utility>

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/internal.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/url/url.hpp"

namespace vorn::platform::kube {

namespace detail {

// Builds only the text; the callers decide. They compare with a strict greater-than or read with
// kMaxTokenBytes as the limit, so an inline token of exactly kMaxTokenBytes passes. `what` begins
// the sentence and so must be a noun phrase; the token itself is not passed in, so it cannot end
// up in the message.
std::string token_too_large(std::string_view what, std::size_t size) {
  return std::string(what) + " is " + std::to_string(size) + " bytes long, more than the " +
         std::to_string(kMaxTokenBytes) + " bytes a bearer token may have";
}

// Works on the raw text instead of a parsed URL, because proxy_of also needs it for a proxy-url
// that does not parse. For "user:pw@proxy:3128" there is no scheme, so `from` is 0, the colon is
// at 4 and the "@" at 7, and the result is "user:xxxxx@proxy:3128".
std::string shown_proxy(const std::string& raw) {
  const auto scheme = raw.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  // The search runs backwards from the first "/", "?" or "#" after the scheme, or from the end
  // when there is none, so an "@" in the path or query does not count. Taking the last "@" hides
  // the whole of a password that holds one: "user:a@b@proxy" becomes "user:xxxxx@proxy".
  const auto at = raw.rfind('@', raw.find_first_of("/?#", from));
  if (at == std::string::npos || at < from) return raw;
  const auto colon = raw.find(':', from);
  // A first colon after the "@" belongs to the port, as in "user@proxy:3128": there is a user but
  // no password, so the text is shown unchanged.
  if (colon == std::string::npos || colon > at) return raw;
  return raw.substr(0, colon + 1) + "xxxxx" + raw.substr(at);
}

}  // namespace detail

namespace {

using detail::add_proxy_credentials;
using detail::config_error;
using detail::kV1alpha1;
using detail::kV1beta1;
using detail::q;
using detail::shown_proxy;
using detail::token_too_large;

// Inline base64 data, else the referenced file, else nothing.
vorn::Result<std::string, KubeError> pem_of(const std::filesystem::path& origin, const std::string& path,
                                            const std::string& data, std::string_view what) {
  // Inline data that does not decode is an error and never falls back to the file. client_config
  // refuses an entry that sets both before it calls this, so the precedence does not decide
  // anything there.
  if (!data.empty()) {
    auto decoded = encoding::base64_decode_to_string(data);
    if (!decoded) return config_error(std::string(what) + " is not valid base64");
    return std::move(*decoded);
  }
  // Nothing configured is a success with an empty string, so callers must test for emptiness and
  // not only for an error.
  if (path.empty()) return std::string();
  auto bytes = read_file_bytes(resolve(origin, path));
  if (!bytes) return config_error(std::string(what) + ": " + bytes.error().text);
  return std::move(*bytes);
}

// An auth-provider as kubectl takes it, whatever else the user has: oidc
// with a client-id and an issuer; gcp and azure are gone from kubectl, and
// nothing else was ever built in.
vorn::Result<void, KubeError> check_auth_provider(const UserEntry& u, const std::string& who) {
  // Shared opening of the three refusals below; an oidc provider does not use it.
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
  // Reached only for oidc with both settings present and not empty. The id-token is not looked at
  // here, because it matters only when no other credential is used; client_config then calls
  // oidc_id_token.
  return {};
}

// The id-token of an oidc auth-provider, as kubectl sends it when the user
// has no token or basic credentials: a JWT that is valid for ten seconds
// more. A token that has to be refreshed is not: that asks the issuer for a
// new one and writes it back into the kubeconfig, which kubectl does and
// this client leaves to it.
vorn::Result<std::string, KubeError> oidc_id_token(const UserEntry& u, const std::string& who) {
  // A missing id-token and an empty one are treated alike and end in the same error.
  const auto it = u.auth_provider_config.find("id-token");
  const std::string token = it == u.auth_provider_config.end() ? std::string() : it->second;
  const std::string refresh =
      " and this program does not refresh it; run a kubectl command with this context to "
      "refresh it, then try again";
  if (token.empty()) return config_error(who + "'s oidc auth-provider has no id-token," + refresh);
  // A token without any dot passes npos on from `first` to `second`, so the one test below covers
  // both none and one dot; a third dot is refused as well. For "aa.bb.cc", `first` is 2 and
  // `second` is 5, and the payload is the 2 characters from position 3, "bb".
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return config_error(who + "'s oidc id-token is not a valid JWT");
  }
  // Only the middle part is decoded, since the expiry time is all that is needed from the token;
  // the token is returned exactly as it was stored.
  auto payload = encoding::base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return config_error(who + "'s oidc id-token is not a valid JWT");
  auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims || !claims->is_object()) return config_error(who + "'s oidc id-token is not a valid JWT");
  // A payload without "exp", or with one that is not a number, counts as expired. The comparison
  // is strict: with the clock at 1000, an "exp" of 1010 is refused and 1011 is accepted. Reading
  // it as a double also admits a fractional time.
  const auto exp = claims->find("exp");
  const bool live =
      exp != claims->end() && exp->is_number() && exp->get<double>() > static_cast<double>(time::now_unix() + 10);
  if (!live) return config_error(who + "'s oidc id-token has expired," + refresh);
  return token;
}

// A credential plugin as kubectl checks it before it connects, whether or
// not the user's other credentials leave it unused. `name` is the user's
// name as kubectl writes it in its own words.
vorn::Result<void, KubeError> check_exec(const UserEntry& u, const std::string& name, const std::string& who) {
  // The caller must have made sure that u.exec holds a value, as client_config does; dereferencing
  // an empty optional is undefined behaviour.
  const ExecConfig& exec = *u.exec;
  const std::string plugin = who + "'s credential plugin";
  // Ends with the parenthesis that each message opens before kubectl's words, so a message that
  // uses it must not close that parenthesis itself.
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
  // Only the name is required; a variable with an empty value passes.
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
  // A v1beta1 plugin without a mode is checked as "IfAvailable", while a v1 plugin without one
  // keeps the empty mode and is refused below. The default lives only in this local: the
  // ExecConfig that client_config copies still has an empty interactive_mode.
  const std::string mode = exec.interactive_mode.empty() && older ? "IfAvailable" : exec.interactive_mode;
  if (mode.empty()) {
    return config_error(plugin +
                        " has no interactiveMode; kubectl refuses this too (interactiveMode must be specified" + use +
                        ". Set it to Never.");
  }
  // The comparison is exact, so "never" in lower case is refused too.
  if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
    return config_error(plugin + " has the interactiveMode " + q(mode) +
                        ", which is none of Never, IfAvailable and Always; kubectl refuses this too (invalid "
                        "interactiveMode for " +
                        name + ": " + q(mode) + ")");
  }
  return {};
}

// The bearer token of the kubeconfig's user. The file wins over an inline
// token: that is how a rotated token is read. As kubectl does, a file that
// cannot be read, or holds no token, leaves the inline token in use. Without
// one, a file that cannot be read fails, and so does one that holds no
// token: kubectl stops there too, or asks on the terminal for a username
// and password when the user has nothing else.
vorn::Result<std::string, KubeError> bearer_token(const UserEntry& u, const std::string& who) {
  // Without a token file the inline token is returned as it is. It may be empty, which is a
  // success and means that the user has no bearer token.
  if (u.token_file.empty()) return u.token;
  const std::filesystem::path path = resolve(u.origin, u.token_file);
  auto bytes = read_file_bytes(path, kMaxTokenBytes);
  // An oversized file fails at once, even when there is an inline token to fall back on. That is
  // unlike a file that cannot be read or is blank, so this test has to come before the fallback.
  if (!bytes && bytes.error().too_large) {
    return config_error(token_too_large("the token file " + path.string() + " of " + who, *bytes.error().too_large));
  }
  // A failed read and a file of white space both give an empty view here, which lets them share
  // the fallback to the inline token. The view points into `bytes`, so the token is copied into a
  // string before `bytes` goes away.
  const std::string_view token = bytes ? text::trim(*bytes) : std::string_view();
  if (!token.empty()) return std::string(token);
  if (!u.token.empty()) return u.token;
  // From here on there is no inline token, and each remaining path is an error; what is left is to
  // choose the message that fits the cause.
  if (!bytes) return config_error("the token file of " + who + ": " + bytes.error().text);
  const std::string file = "the token file " + path.string() + " of " + who;
  const std::string again = " Write the token into the file, then try again.";
  // kubectl sends white space as it is, which no server takes.
  if (!bytes->empty()) return config_error(file + " holds only white space; kubectl fails with it too." + again);
  // Chooses between two messages only; both cases fail. A username or password need not be
  // counted, because client_config has already refused them together with a token file.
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
  // Returns -1 for a character that is not a hex digit, so that the loop can tell a malformed
  // escape from the digit 0.
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test keeps a cut-off escape at the end, such as "%4", as plain text. "p%40ss"
    // becomes "p@ss", since 4 * 16 + 0 is 64, the code of "@". Decoding happens once, so "%2540"
    // gives "%40", and a "+" stays a "+".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own increment then steps past the last of them.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The cluster's proxy-url as kubectl takes it (in kubectl's words when it
// does not), written out again for the HTTP client.
vorn::Result<std::string, KubeError> proxy_of(const ClusterEntry& c, const std::string& cluster) {
  // An empty result means that the cluster sets no proxy, not that proxies are off: the
  // environment's proxy may still apply to the connection.
  if (c.proxy_url.empty()) return std::string();
  auto parsed = url::parse(c.proxy_url);
  // Both refusals start with this text. It goes through shown_proxy, as must any other mention of
  // the URL in an error, so that the proxy's password is not shown.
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

// Resolves context, then cluster, then user, and returns the first problem found, never a partly
// filled configuration. Conflicts between a file and inline data are refused before that pair is
// read. The credential plugin is not run here: this only checks it and decides whether `out.exec`
// carries it.
vorn::Result<ClientConfig, KubeError> client_config(const Kubeconfig& config,
                                                    const std::optional<std::string>& context) {
  // A missing context and an empty one mean the same, so a caller can pass on an option that was
  // left blank.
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
  // Looks only at whether the fields are set, so a certificate authority file counts here even if
  // it does not exist. The file is read further down.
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
  // The loop below drops every slash at the end, not just one.
  out.server = c.server;
  while (out.server.ends_with('/')) out.server.pop_back();
  out.insecure_skip_tls_verify = c.insecure_skip_tls_verify;
  out.tls_server_name = c.tls_server_name;
  // Two forms of the proxy are kept: this one unchanged, for the plugin's information, and
  // `out.proxy_url` as rewritten by proxy_of, for the requests.
  out.cluster_proxy_url = c.proxy_url;
  out.cluster_disable_compression = c.disable_compression;
  out.cluster_exec_config = c.exec_extension;
  auto ca = pem_of(c.origin, c.certificate_authority, c.certificate_authority_data,
                   "the certificate authority of cluster " + q(ctx->second.cluster));
  if (!ca) return std::unexpected(std::move(ca.error()));
  out.ca_pem = std::move(*ca);
  // Encoded again from the loaded bytes instead of copied from the kubeconfig, so that a plugin
  // gets the authority's data also when the kubeconfig names a file.
  out.cluster_ca_data = out.ca_pem.empty() ? std::string() : encoding::base64_encode(out.ca_pem);

  // A context without a user is valid: the result then has the cluster's settings and no
  // credentials, and none of the checks below apply.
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
  // Goes by what the kubeconfig sets, before any token file is read. It is used again below to
  // decide about the plugin, so a user with a token file does not get the plugin run.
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
  // Checked apart from bearer_token, which limits only what it reads from a file. An oversized
  // inline token is therefore refused even when a token file would take its place.
  if (u.token.size() > kMaxTokenBytes) return config_error(token_too_large("the token of " + who, u.token.size()));
  auto token = bearer_token(u, who);
  if (!token) return std::unexpected(std::move(token.error()));
  // When has_token is true this is not empty, because bearer_token fails instead of returning an
  // empty token for a token file. An empty value here thus means that neither kind of token is
  // set.
  out.token = std::move(*token);
  // Both halves are needed: a certificate without its key does not count as a credential, and so
  // does not keep the plugin from being used.
  const bool has_cert = !out.client_cert_pem.empty() && !out.client_key_pem.empty();
  // The provider's token goes only where no other credential sets the
  // Authorization header (kubectl's provider leaves one that is set alone).
  if (!u.auth_provider.empty() && out.token.empty() && u.username.empty()) {
    // The id-token is read only now, so an expired or malformed one does no harm to a user who has
    // another token or a username.
    auto id_token = oidc_id_token(u, who);
    if (!id_token) return std::unexpected(std::move(id_token.error()));
    // This token comes from the auth-provider's settings and has passed neither of the size checks
    // above, so it needs its own.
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
  // The check above guarantees that a uid, groups or extra fields are present only along with a
  // user to impersonate.
  out.impersonate_user = u.impersonate;
  out.impersonate_uid = u.impersonate_uid;
  out.impersonate_groups = u.impersonate_groups;
  out.impersonate_extra = u.impersonate_extra;
  return out;
}

// Works from the configuration alone, so a token that a plugin hands out later is not in the list.
// Values may appear twice.
std::vector<std::string> detail::given_credentials(const ClientConfig& config) {
  std::vector<std::string> out;
  for (const std::string* c : {&config.token, &config.password, &config.client_key_pem}) {
    // Empty values are left out, because a search for an empty string matches at every position of
    // a text and would spoil any redaction built on this list.
    if (!c->empty()) out.push_back(*c);
  }
  // The key is encoded from the PEM, so both forms are listed whether it came from a file or from
  // inline data.
  if (!config.client_key_pem.empty()) out.push_back(encoding::base64_encode(config.client_key_pem));
  // Either half is enough, since a username with an empty password still has a Basic form.
  if (!config.username.empty() || !config.password.empty()) {
    out.push_back(encoding::base64_encode(config.username + ":" + config.password));
  }
  add_proxy_credentials(config.proxy_url, out);
  return out;
}

// Appends to `out` and keeps what is there. A URL that is empty, does not parse or has no password
// adds nothing, and that is not an error.
void detail::add_proxy_credentials(const std::string& proxy_url, std::vector<std::string>& out) {
  if (auto proxy = url::parse(proxy_url); proxy && !proxy->password.empty()) {
    out.push_back(proxy->password);
    // Decoded before encoding, because the Basic form is made from the real characters. With user
    // "u" and password "p%40ss" the list gains "p%40ss", "p@ss" and "dTpwQHNz", the Base64 of
    // "u:p@ss". A password without escapes is added twice in the same form.
    const std::string user = percent_decoded(proxy->username);
    const std::string password = percent_decoded(proxy->password);
    out.push_back(password);
    out.push_back(encoding::base64_encode(user + ":" + password));
  }
}

}  // namespace vorn::platform::kube
