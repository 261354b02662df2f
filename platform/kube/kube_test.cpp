#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/testing/connect_proxy.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/sockets.hpp"

namespace vorn::platform::kube {
namespace {

namespace fs = std::filesystem;

// An unsigned JWT that expires at `exp` (Unix seconds).
std::string jwt(std::int64_t exp) {
  return encoding::base64url_encode(std::string(R"({"alg":"RS256"})")) + "." +
         encoding::base64url_encode(R"({"iss":"https://i","exp":)" + std::to_string(exp) + "}") + ".c2ln";
}

class KubeconfigTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-kube-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text, bool executable = false) {
    const fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // A cluster whose credentials come from the plugin at bin/plugin, found
  // relative to the kubeconfig's directory.
  [[nodiscard]] ClientConfig plugin_config() const {
    ClientConfig c;
    c.server = "https://k";
    c.exec = ExecConfig{};
    c.exec->api_version = "client.authentication.k8s.io/v1beta1";
    c.exec->command = "bin/plugin";
    c.exec_origin = dir;
    return c;
  }
};

TEST_F(KubeconfigTest, MergesTheListFirstNameWins) {
  write("sub/ca.pem", "CA-PEM");
  const fs::path a = write("a.yaml", R"(
current-context: ""
clusters:
- name: c1
  cluster: {server: "https://a:6443", certificate-authority: sub/ca.pem}
users:
- name: u1
  user: {token: tok-a}
contexts:
- name: x
  context: {cluster: c1, user: u1, namespace: n}
)");
  const fs::path b = write("sub/b.yaml", R"(
current-context: y
clusters:
- name: c1
  cluster: {server: "https://b"}
- name: c2
  cluster: {server: "https://c2/", certificate-authority: ca.pem, tls-server-name: kube.internal}
users:
- name: u1
  user: {token: tok-b}
contexts:
- name: y
  context: {cluster: c2, user: u1}
)");
  const std::string list =
      ":" + a.string() + "::" + (dir / "missing.yaml").string() + ":" + b.string() + ":" + a.string();
  const auto files = kubeconfig_files(list.c_str(), "/nowhere");
  ASSERT_EQ(files, (std::vector<fs::path>{a, b}));
  auto merged = load_files(files);
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(merged->current_context, "y");
  EXPECT_EQ(merged->clusters.at("c1").server, "https://a:6443");
  EXPECT_EQ(merged->users.at("u1").token, "tok-a");
  auto config = client_config(*merged, std::nullopt);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->server, "https://c2");
  EXPECT_EQ(config->ca_pem, "CA-PEM");  // relative to b.yaml's directory
  EXPECT_FALSE(config->insecure_skip_tls_verify);
  EXPECT_EQ(config->tls_server_name, "kube.internal");
  EXPECT_EQ(config->token, "tok-a");
  auto x = client_config(*merged, std::string("x"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->ca_pem, "CA-PEM");  // relative to a.yaml's directory
  auto view = flattened_view(*merged);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["clusters"][0]["cluster"]["certificate-authority-data"], encoding::base64_encode("CA-PEM"));

  EXPECT_TRUE(kubeconfig_files(nullptr, dir.c_str()).empty());
  auto none = load_files({});
  ASSERT_FALSE(none);
}

TEST_F(KubeconfigTest, RefusesContextsItCannotConnect) {
  auto config = parse_kubeconfig(R"(
clusters:
- name: noserver
  cluster: {}
- name: c
  cluster: {server: "https://c", certificate-authority-data: "!!notbase64"}
contexts:
- {name: a, context: {cluster: gone, user: u}}
- {name: b, context: {cluster: noserver}}
- {name: c, context: {cluster: c}}
- {name: d, context: {cluster: noserver, user: nobody}}
)",
                                 dir);
  ASSERT_TRUE(config);
  struct Case {
    std::optional<std::string> context;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "the kubeconfig sets no current context"},
      {"zz", "context \"zz\" is not in the kubeconfig"},
      {"a", "cluster \"gone\" of context \"a\" is not in the kubeconfig"},
      {"b", "cluster \"noserver\" has no server"},
      {"c", "the certificate authority of cluster \"c\" is not valid base64"},
  };
  for (const auto& c : cases) {
    auto r = client_config(*config, c.context);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto bad = parse_kubeconfig("clusters: [a: {", dir);
  EXPECT_FALSE(bad);
}

// Each refused as kubectl (1.30) refuses it, rather than read one way of
// many; the texts say what to change.
TEST_F(KubeconfigTest, RefusesWhatKubectlRefuses) {
  write("ca.pem", "CA-PEM");
  write("token", "from-file\n");
  write("empty", "");
  write("blank", " \n\t\n");
  write("huge", std::string(std::size_t{1} << 20, 't'));
  const std::string exec_never =
      "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, interactiveMode: Never}";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string user;
    std::string cluster;
    std::string error;
  };
  const std::string insecure =
      "cluster \"k\" sets a certificate authority and insecure-skip-tls-verify: true, which would not check the "
      "server against that authority; kubectl refuses this too (specifying a root certificates file with the "
      "insecure flag is not allowed). Remove one of the two.";
  const std::vector<Case> cases = {
      {"CA file and insecure", "{token: t}",
       "{server: https://k, certificate-authority: ca.pem, insecure-skip-tls-verify: true}", insecure},
      {"CA data and insecure", "{token: t}",
       "{server: https://k, certificate-authority-data: Q0E=, insecure-skip-tls-verify: true}", insecure},
      {"token and basic", "{token: t, username: bob, password: pw}", "{server: https://k}",
       "user \"u\" sets both a bearer token and a username/password; kubectl refuses more than one authentication "
       "method, so keep one of them"},
      {"token file and a username", "{tokenFile: token, username: bob}", "{server: https://k}",
       "user \"u\" sets both a bearer token and a username/password; kubectl refuses more than one authentication "
       "method, so keep one of them"},
      {"groups without a user", "{token: t, as-groups: [ops]}", "{server: https://k}",
       "user \"u\" asks for impersonated groups, a uid or extra fields without a user to impersonate (as); kubectl "
       "refuses this too"},
      {"CA data and file", "{token: t}",
       "{server: https://k, certificate-authority: ca.pem, certificate-authority-data: Q0E=}",
       "cluster \"k\" sets both certificate-authority-data and certificate-authority; kubectl refuses this too "
       "(certificate-authority-data and certificate-authority are both specified for k. certificate-authority-data "
       "will override.). Remove one of the two."},
      {"client certificate data and file",
       "{client-certificate-data: Q0E=, client-certificate: ca.pem, client-key-data: Q0E=}", "{server: https://k}",
       "user \"u\" sets both client-certificate-data and client-certificate; kubectl refuses this too "
       "(client-cert-data and client-cert are both specified for u. client-cert-data will override.). Remove one of "
       "the two."},
      {"client key data and file", "{client-certificate-data: Q0E=, client-key-data: Q0E=, client-key: ca.pem}",
       "{server: https://k}",
       "user \"u\" sets both client-key-data and client-key; kubectl refuses this too (client-key-data and "
       "client-key are both specified for u; client-key-data will override). Remove one of the two."},
      {"oidc without a client-id",
       "{auth-provider: {name: oidc, config: {idp-issuer-url: https://i, id-token: " + jwt(4102444800) + "}}}",
       "{server: https://k}",
       "user \"u\"'s oidc auth-provider has no client-id; kubectl refuses this too (Must provide client-id)"},
      {"oidc without an issuer",
       "{auth-provider: {name: oidc, config: {client-id: c, id-token: " + jwt(4102444800) + "}}}",
       "{server: https://k}",
       "user \"u\"'s oidc auth-provider has no idp-issuer-url; kubectl refuses this too (Must provide "
       "idp-issuer-url)"},
      {"an expired oidc id-token",
       "{auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i, "
       "id-token: " +
           jwt(1000000000) + ", refresh-token: r}}}",
       "{server: https://k}",
       "user \"u\"'s oidc id-token has expired, and this program does not refresh it; run a kubectl command with "
       "this context to refresh it, then try again"},
      {"an oidc id-token that is no JWT",
       "{auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: "
       "https://i, id-token: abc}}}",
       "{server: https://k}", "user \"u\"'s oidc id-token is not a valid JWT"},
      {"a token file that is a device", "{tokenFile: /dev/zero}", "{server: https://k}",
       "the token file of user \"u\": could not read /dev/zero: not a regular file"},
      {"a token file that is a FIFO", "{tokenFile: fifo}", "{server: https://k}",
       "the token file of user \"u\": could not read " + (dir / "fifo").string() + ": not a regular file"},
      {"a missing token file without a token", "{tokenFile: missing}", "{server: https://k}",
       "the token file of user \"u\": could not read " + (dir / "missing").string() +
           ": No such file or directory (os error 2)"},
      {"an empty token file alone", "{tokenFile: empty}", "{server: https://k}",
       "the token file " + (dir / "empty").string() +
           " of user \"u\" is empty, and the user has no other credential; kubectl would ask for a username and "
           "password, which this program cannot. Write the token into the file, then try again."},
      {"an empty token file beside a certificate",
       "{tokenFile: empty, client-certificate-data: Q0E=, client-key-data: Q0E=}", "{server: https://k}",
       "the token file " + (dir / "empty").string() + " of user \"u\" is empty; kubectl refuses this too (read empty " +
           "token from file \"" + (dir / "empty").string() + "\"). Write the token into the file, then try again."},
      {"an empty token file beside a plugin", "{tokenFile: empty, " + exec_never + "}", "{server: https://k}",
       "the token file " + (dir / "empty").string() + " of user \"u\" is empty; kubectl refuses this too (read empty " +
           "token from file \"" + (dir / "empty").string() + "\"). Write the token into the file, then try again."},
      {"a token file of white space", "{tokenFile: blank}", "{server: https://k}",
       "the token file " + (dir / "blank").string() +
           " of user \"u\" holds only white space; kubectl fails with it too. Write the token into the file, then "
           "try again."},
      {"a token file of 1 MiB", "{tokenFile: huge}", "{server: https://k}",
       "the token file " + (dir / "huge").string() +
           " of user \"u\" is 1048576 bytes long, more than the 65536 bytes a bearer token may have"},
      {"a token file of 1 MiB beside a token", "{token: t, tokenFile: huge}", "{server: https://k}",
       "the token file " + (dir / "huge").string() +
           " of user \"u\" is 1048576 bytes long, more than the 65536 bytes a bearer token may have"},
      {"an inline token past the limit", "{token: " + std::string(65537, 't') + "}", "{server: https://k}",
       "the token of user \"u\" is 65537 bytes long, more than the 65536 bytes a bearer token may have"},
      {"oidc and a plugin",
       "{auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i}}, " + exec_never + "}",
       "{server: https://k}",
       "user \"u\" sets both an auth-provider and a credential plugin (exec); kubectl refuses this too (authProvider "
       "cannot be provided in combination with an exec plugin for u). Remove one of the two."},
      {"an interactiveMode kubectl does not know, beside a token",
       "{token: t, exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, interactiveMode: Sometimes}}",
       "{server: https://k}",
       "user \"u\"'s credential plugin has the interactiveMode \"Sometimes\", which is none of Never, IfAvailable and "
       "Always; kubectl refuses this too (invalid interactiveMode for u: \"Sometimes\")"},
      {"no interactiveMode for v1", "{exec: {apiVersion: client.authentication.k8s.io/v1, command: p}}",
       "{server: https://k}",
       "user \"u\"'s credential plugin has no interactiveMode; kubectl refuses this too (interactiveMode must be "
       "specified for u to use exec authentication plugin). Set it to Never."},
      {"a plugin variable without a name",
       "{exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, interactiveMode: Never, env: [{name: "
       "'', value: x}]}}",
       "{server: https://k}",
       "user \"u\"'s credential plugin sets an environment variable without a name; kubectl refuses this too (env "
       "variable name must be specified for u to use exec authentication plugin)"},
      {"a plugin without a command", "{exec: {apiVersion: client.authentication.k8s.io/v1beta1}}",
       "{server: https://k}",
       "user \"u\"'s credential plugin names no command; kubectl refuses this too (command must be specified for u to "
       "use exec authentication plugin)"},
      {"a plugin without an apiVersion", "{exec: {command: p, interactiveMode: Never}}", "{server: https://k}",
       "user \"u\"'s credential plugin has no apiVersion; kubectl refuses this too (apiVersion must be specified for u "
       "to use exec authentication plugin)"},
      {"the gcp auth-provider, beside a token", "{token: t, auth-provider: {name: gcp}}", "{server: https://k}",
       "user \"u\" authenticates with the auth-provider \"gcp\"; kubectl refuses this too (The gcp auth plugin has "
       "been removed. Please use the \"gke-gcloud-auth-plugin\" kubectl/client-go credential plugin instead. See "
       "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for further "
       "details)"},
      {"the azure auth-provider", "{auth-provider: {name: azure}}", "{server: https://k}",
       "user \"u\" authenticates with the auth-provider \"azure\"; kubectl refuses this too (The azure auth plugin "
       "has been removed. Please use the https://github.com/Azure/kubelogin kubectl/client-go credential plugin "
       "instead. See https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
       "#client-go-credential-plugins for further details)"},
      {"another auth-provider", "{auth-provider: {name: weird}}", "{server: https://k}",
       "user \"u\" authenticates with the auth-provider \"weird\", which is not supported; kubectl refuses this too "
       "(no Auth Provider found for name \"weird\"). Use a credential plugin (exec) instead."},
      {"a proxy of another scheme", "{token: t}", "{server: https://k, proxy-url: 'ftp://127.0.0.1:1'}",
       "invalid 'proxy-url' \"ftp://127.0.0.1:1\" for cluster \"k\": unsupported scheme \"ftp\", must be http, "
       "https, or socks5"},
      {"socks5h, which kubectl does not take", "{token: t}", "{server: https://k, proxy-url: 'socks5h://p:1080'}",
       "invalid 'proxy-url' \"socks5h://p:1080\" for cluster \"k\": unsupported scheme \"socks5h\", must be http, "
       "https, or socks5"},
      {"a proxy's password is not shown", "{token: t}", "{server: https://k, proxy-url: 'ftp://me:proxy-secret@p:1'}",
       "invalid 'proxy-url' \"ftp://me:xxxxx@p:1\" for cluster \"k\": unsupported scheme \"ftp\", must be http, "
       "https, or socks5"},
      {"a proxy that is no URL", "{token: t}", "{server: https://k, proxy-url: '127.0.0.1:3128'}",
       "invalid 'proxy-url' \"127.0.0.1:3128\" for cluster \"k\": could not parse: 127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_kubeconfig("current-context: x\nclusters:\n- {name: k, cluster: " + c.cluster +
                                       "}\nusers:\n- {name: u, user: " + c.user +
                                       "}\ncontexts:\n- {name: x, context: {cluster: k, user: u}}\n",
                                   dir);
    ASSERT_TRUE(config) << config.error().text;
    auto r = client_config(*config, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // A name given twice in one file, whether the context in use needs it or
  // not; across files the first one still wins.
  const std::pair<const char*, const char*> twice[] = {
      {"clusters:\n- {name: k, cluster: {server: https://a}}\n- {name: k, cluster: {server: https://b}}\n",
       "cluster \"k\" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them"},
      {"users:\n- {name: u, user: {token: a}}\n- {name: other, user: {}}\n- {name: u, user: {token: b}}\n",
       "user \"u\" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them"},
      {"contexts:\n- {name: x, context: {}}\n- {name: x, context: {user: v}}\n",
       "context \"x\" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them"},
      {"users:\n- user: {token: a}\n- user: {token: b}\n",
       "user \"\" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them"},
  };
  for (const auto& [text, error] : twice) {
    auto r = parse_kubeconfig(text, dir);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, error);
    EXPECT_EQ(r.error().text.find("a}"), std::string::npos) << "no value of the file is shown";
  }
  const fs::path file = write("twice.yaml", twice[1].first);
  auto loaded = load_files({file});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "could not parse " + file.string() + ": " + twice[1].second);
}

// A boolean as kubectl reads one: YAML 1.1's words beside true and false.
// Anything else in any boolean of the file, used or not, refuses the whole
// file, as kubectl refuses to load it, instead of a quoted "true" being
// read as false and failing later on the server's certificate.
TEST_F(KubeconfigTest, BooleansAreReadAsKubectlReadsThem) {
  struct Value {
    std::string yaml;
    std::optional<bool> read;  // nullopt: refused, as `kind`
    std::string kind;
  };
  std::vector<Value> values;
  for (const char* t : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
    values.push_back({t, true});
  for (const char* f : {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF", "~", "null", ""}) {
    values.push_back({f, false});
  }
  for (const char* text : {"\"true\"", "'false'", "\"yes\"", "yEs", "tRUE", "enabled"})
    values.push_back({text, {}, "string"});
  for (const char* number : {"1", "0", "1.5", "0x1"}) values.push_back({number, {}, "number"});
  values.push_back({"[true]", {}, "array"});
  values.push_back({"{a: true}", {}, "object"});
  struct Key {
    std::string name;
    std::string where;
    std::string field;
    std::function<bool(const Kubeconfig&)> read;
  };
  const std::vector<Key> keys = {
      {"insecure-skip-tls-verify", "cluster \"k\"", "Cluster.clusters.cluster",
       [](const Kubeconfig& c) { return c.clusters.at("k").insecure_skip_tls_verify; }},
      {"disable-compression", "cluster \"k\"", "Cluster.clusters.cluster",
       [](const Kubeconfig& c) { return c.clusters.at("k").disable_compression; }},
      {"provideClusterInfo", "user \"u\"'s credential plugin", "ExecConfig.users.user.exec",
       [](const Kubeconfig& c) { return c.users.at("u").exec->provide_cluster_info; }},
      {"colors", "the preferences", "Preferences.preferences", {}},
  };
  for (const auto& key : keys) {
    for (const auto& v : values) {
      SCOPED_TRACE(key.name + ": " + v.yaml);
      const std::string line = key.name + ": " + v.yaml;
      // The cluster and user in question are not the context's.
      const std::string text =
          "current-context: x\n"
          "preferences:\n  " +
          (key.name == "colors" ? line : "{}") +
          "\nclusters:\n- name: used\n  cluster: {server: https://a}\n- name: k\n  cluster:\n    server: https://k\n   "
          " " +
          (key.where.starts_with("cluster") ? line : "tls-server-name: k") +
          "\nusers:\n- name: u\n  user:\n    exec:\n      command: p\n      " +
          (key.where.starts_with("user") ? line : "args: []") + "\ncontexts:\n- {name: x, context: {cluster: used}}\n";
      auto config = parse_kubeconfig(text, dir);
      if (v.read) {
        ASSERT_TRUE(config) << config.error().text;
        if (key.read) EXPECT_EQ(key.read(*config), *v.read);
        continue;
      }
      ASSERT_FALSE(config);
      const std::string& error = config.error().text;
      EXPECT_TRUE(error.starts_with(key.where + " sets " + key.name + " to ")) << error;
      EXPECT_NE(error.find(", which is not a boolean; kubectl refuses to load this file too (json: cannot unmarshal " +
                           v.kind + " into Go struct field " + key.field + "." + key.name +
                           " of type bool). Write true or false, without quotes."),
                std::string::npos)
          << error;
    }
  }
  const fs::path file = write("quoted.yaml", R"(clusters:
- name: k
  cluster:
    server: https://k
    insecure-skip-tls-verify: "true"
)");
  auto loaded = load_files({file});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text,
            "could not parse " + file.string() +
                ": cluster \"k\" sets insecure-skip-tls-verify to string \"true\" at line 5 column 31, which is not a "
                "boolean; kubectl refuses to load this file too (json: cannot unmarshal string into Go struct field "
                "Cluster.clusters.cluster.insecure-skip-tls-verify of type bool). Write true or false, without "
                "quotes.");
}

TEST_F(KubeconfigTest, ImpersonationTokenFileAndTlsServerName) {
  write("token", "  from-file \n");
  auto config = parse_kubeconfig(R"(
current-context: x
clusters:
- {name: k, cluster: {server: "https://10.0.0.1:6443", tls-server-name: kube.internal}}
users:
- name: u
  user:
    token: inline
    tokenFile: token
    as: alice
    as-uid: uid-1
    as-groups: [devs, "sys:ops"]
    as-user-extra:
      scopes: [view, edit]
      "team/é x": [blue]
contexts:
- {name: x, context: {cluster: k, user: u}}
)",
                                 dir);
  ASSERT_TRUE(config) << config.error().text;
  auto c = client_config(*config, std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->token, "from-file") << "tokenFile wins over token";
  EXPECT_EQ(c->tls_server_name, "kube.internal");
  EXPECT_EQ(c->impersonate_user, "alice");
  EXPECT_EQ(c->impersonate_uid, "uid-1");
  EXPECT_EQ(c->impersonate_groups, (std::vector<std::string>{"devs", "sys:ops"}));
  const std::map<std::string, std::vector<std::string>> extra = {{"scopes", {"view", "edit"}},
                                                                 {"team/\u00e9 x", {"blue"}}};
  EXPECT_EQ(c->impersonate_extra, extra);
  EXPECT_EQ(impersonate_extra_header("team/\u00e9 x"), "Impersonate-Extra-team%2F%C3%A9%20x");
  EXPECT_EQ(impersonate_extra_header("a%b!~_.-"), "Impersonate-Extra-a%25b!~_.-");
  auto view = flattened_view(*config);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["users"][0]["user"]["as-groups"], (json::OrderedJson{"devs", "sys:ops"}));
}

// What kubectl sends for these users: the inline token when the token file
// cannot be read or is empty, no plugin run when a token, basic credentials
// or a certificate are there already, an oidc id-token as the bearer token.
TEST_F(KubeconfigTest, ChoosesTheCredentialsKubectlChooses) {
  write("empty", "");
  write("token", "from-file\n");
  const std::string exec =
      "exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: nope, interactiveMode: Never}";
  const std::string live = jwt(4102444800);
  struct Case {
    std::string name;
    std::string user;
    std::string token;
    bool plugin;
  };
  const std::vector<Case> cases = {
      {"token and a missing token file", "{token: inline, tokenFile: missing}", "inline", false},
      {"token and an empty token file", "{token: inline, tokenFile: empty}", "inline", false},
      {"token and a token file that is a device", "{token: inline, tokenFile: /dev/zero}", "inline", false},
      {"token and a token file", "{token: inline, tokenFile: token}", "from-file", false},
      {"token and a plugin", "{token: inline, " + exec + "}", "inline", false},
      {"basic credentials and a plugin", "{username: bob, password: pw, " + exec + "}", "", false},
      {"a certificate and a plugin", "{client-certificate-data: Q0E=, client-key-data: Q0E=, " + exec + "}", "", false},
      {"a plugin alone", "{" + exec + "}", "", true},
      {"an oidc id-token",
       "{auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i, id-token: " + live + "}}}", live,
       false},
      // The provider's token is not needed then, nor checked.
      {"a token beside an oidc provider",
       "{token: inline, auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i, id-token: x}}}",
       "inline", false},
      {"a token file beside an oidc provider",
       "{tokenFile: token, auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i}}}",
       "from-file", false},
      {"basic credentials beside an oidc provider",
       "{username: bob, password: pw, auth-provider: {name: oidc, config: {client-id: c, idp-issuer-url: https://i, "
       "id-token: " +
           live + "}}}",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_kubeconfig(
        "current-context: x\nclusters:\n- {name: k, cluster: {server: https://k}}\nusers:\n- "
        "{name: u, user: " +
            c.user + "}\ncontexts:\n- {name: x, context: {cluster: k, user: u}}\n",
        dir);
    ASSERT_TRUE(config) << config.error().text;
    auto r = client_config(*config, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->exec.has_value(), c.plugin);
  }
}

TEST_F(KubeconfigTest, ExecPluginExchange) {
  const fs::path plugin = write("bin/plugin", R"(#!/bin/sh
echo "$KUBERNETES_EXEC_INFO" > "$(dirname "$0")/info.json"
case "$1" in
  ok) echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"tok-'"$EXTRA"'"}}' ;;
  wrong) echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"x"}}' ;;
  empty) echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{}}' ;;
  fail) echo nope >&2; exit 3 ;;
  killed) kill -9 $$ ;;
  hang) sleep 30 ;;
  leaves-child) sleep 30 & echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"tok-'"$EXTRA"'"}}' ;;
  floods) head -c 2097152 /dev/zero; sleep 30 ;;
  floods-and-exits) head -c 1048577 /dev/zero ;;
  long-token) printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"'; head -c 65537 /dev/zero | tr '\0' t; echo '"}}' ;;
esac
)",
                                true);
  ClientConfig c = plugin_config();
  c.exec->env = {{"EXTRA", "42"}};
  c.exec->provide_cluster_info = true;
  c.plugin_limit = std::chrono::seconds(2);
  struct Case {
    std::string arg;
    std::string error;  // empty: token "tok-42"
  };
  const std::vector<Case> cases = {
      {"ok", ""},
      {"wrong",
       "the credential plugin \"bin/plugin\" answered with apiVersion \"client.authentication.k8s.io/v1\" instead of "
       "\"client.authentication.k8s.io/v1beta1\""},
      {"empty", "the credential plugin \"bin/plugin\" gave neither a token nor a certificate and key"},
      {"fail", "the credential plugin \"bin/plugin\" failed with exit status 3"},
      {"killed", "the credential plugin \"bin/plugin\" failed with signal 9 (Killed)"},
      {"hang", "the credential plugin \"bin/plugin\" did not finish within 2 s"},
      // A process it leaves behind holding its output does not hold us.
      {"leaves-child", ""},
      // Stopped at the limit, not left blocked on a full pipe until the time
      // limit passes.
      {"floods",
       "the credential plugin \"bin/plugin\" wrote more than 1048576 bytes to its standard output, more than an "
       "ExecCredential may hold; it was stopped"},
      {"floods-and-exits",
       "the credential plugin \"bin/plugin\" wrote more than 1048576 bytes to its standard output, more than an "
       "ExecCredential may hold; it was stopped"},
      {"long-token",
       "the token of the credential plugin \"bin/plugin\" is 65537 bytes long, more than the 65536 bytes a bearer "
       "token may have"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    c.exec->args = {k.arg};
    auto got = run_exec_plugin(c);
    if (k.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->token, "tok-42");
      std::ifstream info(dir / "bin/info.json");
      std::string line;
      std::getline(info, line);
      EXPECT_EQ(
          line,
          R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","spec":{"interactive":false,"cluster":{"server":"https://k"}}})");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), k.error);
    }
  }
  c.exec->command = "vorn-no-such-plugin";
  c.exec->install_hint = "install it";
  auto missing = run_exec_plugin(c);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("the credential plugin \"vorn-no-such-plugin\" could not be run: "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with("(install it)"));
  c.exec->api_version = "client.authentication.k8s.io/v1";
  auto v1 = run_exec_plugin(c);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "the credential plugin needs an interactiveMode for client.authentication.k8s.io/v1");
}

// The plugin's exit and the byte over the limit (written by what it left
// behind) are seen together: the reader is held, in its report of the wait
// on the same thread, while both happen. The exit is taken first and the
// read that was ready beside it still ends in the byte: the answer is too
// large, never "no ExecCredential" from the bytes before it.
TEST_F(KubeconfigTest, AnAnswerOverTheLimitAtTheExitIsTooLarge) {
  write("bin/plugin", R"(#!/bin/sh
head -c 1048576 /dev/zero
while [ ! -e "$(dirname "$0")/go" ]; do sleep 0.01; done
(sleep 0.05; printf x) &
)",
        true);
  ClientConfig c = plugin_config();
  c.on_wait = [&](const std::string&, std::chrono::seconds waited, std::chrono::seconds) {
    if (waited != std::chrono::seconds(1)) return;
    write("bin/go", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  auto got = run_exec_plugin(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "the credential plugin \"bin/plugin\" wrote more than 1048576 bytes to its standard output, more than an "
            "ExecCredential may hold; it was stopped");
}

// A plugin that asks for the cluster's information is told what kubectl
// tells it: the server, the TLS settings, the certificate authority (a file's
// too) in base64, the proxy-url as written, disable-compression, and the
// cluster's exec extension as spec.cluster.config, its YAML read as kubectl
// reads it (YAML 1.1 booleans, numbers, nulls; quoted text as text).
TEST_F(KubeconfigTest, APluginIsToldTheClustersInformation) {
  write("bin/plugin", R"(#!/bin/sh
echo "$KUBERNETES_EXEC_INFO" > "$(dirname "$0")/info.json"
echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}}'
)",
        true);
  write("ca.pem", "CA-PEM");
  const std::string exec =
      "exec: {apiVersion: client.authentication.k8s.io/v1, command: bin/plugin, "
      "interactiveMode: Never, provideClusterInfo: true}";
  auto config = parse_kubeconfig(R"(current-context: full
clusters:
- name: full
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority: ca.pem
    tls-server-name: kube.internal
    proxy-url: http://me:pw@proxy.example:3128
    disable-compression: yes
    extensions:
    - name: other.example/extension
      extension: {ignored: true}
    - name: client.authentication.k8s.io/exec
      extension:
        audience: "https://kube.internal"
        zone: eu-1
        enabled: on
        quoted: "on"
        count: 3
        ratio: 0.5
        hex: 0x10
        nothing: ~
        list: [a, 2, no]
        nested: {b: 1, a: [x]}
- name: bare
  cluster: {server: https://10.0.0.2, insecure-skip-tls-verify: true}
users:
- name: u
  user: {)" + exec + R"(}
contexts:
- {name: full, context: {cluster: full, user: u}}
- {name: bare, context: {cluster: bare, user: u}}
)",
                                 dir);
  ASSERT_TRUE(config) << config.error().text;
  const auto told = [&](const std::string& context) -> json::Json {
    auto c = client_config(*config, context);
    EXPECT_TRUE(c) << c.error().message();
    auto got = run_exec_plugin(*c);
    EXPECT_TRUE(got) << got.error().message();
    std::ifstream info(dir / "bin/info.json");
    std::string line;
    std::getline(info, line);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    return parsed ? (*parsed)["spec"]["cluster"] : json::Json();
  };
  EXPECT_EQ(told("full"), json::parse(R"({
    "server": "https://10.0.0.1:6443",
    "tls-server-name": "kube.internal",
    "certificate-authority-data": ")" +
                                      encoding::base64_encode(std::string("CA-PEM")) + R"(",
    "proxy-url": "http://me:pw@proxy.example:3128",
    "disable-compression": true,
    "config": {"audience": "https://kube.internal", "zone": "eu-1", "enabled": true, "quoted": "on", "count": 3,
               "ratio": 0.5, "hex": 16, "nothing": null, "list": ["a", 2, false], "nested": {"a": ["x"], "b": 1}}
  })")
                              .value());
  EXPECT_EQ(told("bare"), json::parse(R"({"server": "https://10.0.0.2", "insecure-skip-tls-verify": true})").value());
}

// With a sink, the plugin's standard error is read beside its answer and
// handed over once the run ends, however it ended: whole lines, kept to
// kMaxPluginStderrBytes, with the secrets to keep out of them (the token it
// has just given among them). A plugin that writes without end there is not
// stalled, and a process it leaves holding the stream does not hold us.
TEST_F(KubeconfigTest, PluginStandardErrorGoesToTheSink) {
  const fs::path plugin = write("plugin", R"(#!/bin/sh
answer() { echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"tok-from-plugin"}}'; }
case "$1" in
  lines) printf 'one\n\ntwo\r\nlast' >&2; answer ;;
  quiet) answer ;;
  fail) echo "could not log in" >&2; exit 3 ;;
  wrong) echo "said tok-other" >&2; echo '{"apiVersion":"v0","status":{"token":"tok-other","clientKeyData":"key-other"}}' ;;
  floods) yes 0123456789abcdef | head -c 2097152 >&2; answer ;;
  long-line) head -c 70000 /dev/zero | tr '\0' x >&2; printf '\nafter\n' >&2; answer ;;
  hang) echo started >&2; sleep 30 ;;
  leaves-stderr) echo before >&2; (sleep 30 >/dev/null) & answer ;;
esac
)",
                                true);
  ClientConfig c;
  c.server = "https://k";
  c.password = "pw-of-the-kubeconfig";
  c.exec = ExecConfig{"client.authentication.k8s.io/v1beta1", plugin.string()};
  c.plugin_limit = std::chrono::seconds(3);
  std::vector<PluginStderr> given;
  c.on_plugin_stderr = [&](const PluginStderr& written) { given.push_back(written); };
  const std::string failed = "the credential plugin \"" + plugin.string() + "\" ";
  struct Case {
    std::string arg;
    std::string error;  // empty: the plugin's token
    std::vector<std::string> lines;
    std::uint64_t left_out = 0;
    std::vector<std::string> answered;  // secrets of the plugin's answer
  };
  const std::uint64_t flood_kept = kMaxPluginStderrBytes / 17 * 17;
  const std::vector<Case> cases = {
      {"lines", "", {"one", "", "two\r", "last"}, 0, {"tok-from-plugin"}},
      {"fail", failed + "failed with exit status 3", {"could not log in"}},
      {"wrong",
       failed + "answered with apiVersion \"v0\" instead of \"client.authentication.k8s.io/v1beta1\"",
       {"said tok-other"},
       0,
       {"tok-other", "key-other"}},
      {"floods",
       "",
       std::vector<std::string>(flood_kept / 17, "0123456789abcdef"),
       2097152 - flood_kept,
       {"tok-from-plugin"}},
      // Kept whole or not at all, and nothing after the first left out.
      {"long-line", "", {}, 70000 + 7, {"tok-from-plugin"}},
      {"hang", failed + "did not finish within 3 s", {"started"}},
      {"leaves-stderr", "", {"before"}, 0, {"tok-from-plugin"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    given.clear();
    c.exec->args = {k.arg};
    auto got = run_exec_plugin(c);
    if (k.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->token, "tok-from-plugin");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), k.error);
    }
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].lines, k.lines);
    EXPECT_EQ(given[0].left_out, k.left_out);
    std::vector<std::string> secrets = {"pw-of-the-kubeconfig", encoding::base64_encode(":pw-of-the-kubeconfig")};
    secrets.insert(secrets.end(), k.answered.begin(), k.answered.end());
    EXPECT_EQ(given[0].secrets, secrets);
  }
  // Nothing written, nothing handed over.
  given.clear();
  c.exec->args = {"quiet"};
  ASSERT_TRUE(run_exec_plugin(c));
  EXPECT_TRUE(given.empty());
}

TEST(KubeStatus, ReadsTheApiStatusObject) {
  http::Response r;
  r.status = 409;
  r.body =
      R"({"kind":"Status","status":"Failure","message":"Precondition failed: UID in precondition: a","reason":"Conflict","code":409})";
  const KubeError e = status_error(r);
  EXPECT_TRUE(e.is_reason("Conflict"));
  EXPECT_EQ(e.message(), "Precondition failed: UID in precondition: a (HTTP 409, reason Conflict)");
  r.status = 503;
  r.body = "upstream down";
  EXPECT_EQ(status_error(r).message(), "the API answered HTTP 503");
  r.status = 404;
  r.body = "<html><body>404 Not Found</body></html>";
  EXPECT_FALSE(status_error(r).is_reason("NotFound")) << "a 404 page is no Status";
  EXPECT_EQ(status_error(r).message(), "the API answered HTTP 404");
  // A Status with a reason and no message: the status once, and the reason.
  r.body = R"({"kind":"Status","reason":"NotFound","code":404})";
  EXPECT_EQ(status_error(r).message(), "the API answered HTTP 404 (reason NotFound)");
  EXPECT_EQ(query_escape("a/b=c,d"), "a%2Fb%3Dc%2Cd");
}

using platform::testing::http_response;
using platform::testing::ScriptedAnswer;
using platform::testing::ScriptedHttpServer;

ScriptedAnswer json_answer(int status, const std::string& body, std::chrono::milliseconds delay = {}) {
  ScriptedAnswer a;
  a.raw = http_response(status, {{"Content-Type", "application/json"}}, body);
  a.delay = delay;
  return a;
}

TEST(KubeClient, AnswersAroundTheTimeLimitAndErrorStatuses) {
  using namespace std::chrono_literals;
  std::vector<ScriptedAnswer> script = {
      json_answer(200, R"({"kind":"Pod","metadata":{"name":"p"}})", 100ms),  // just under the limit
      json_answer(200, "{}", 900ms),                                         // just over it
      json_answer(404, R"({"kind":"Status","reason":"NotFound","message":"pods \"q\" not found","code":404})"),
      json_answer(409, R"({"kind":"Status","reason":"Conflict","message":"Precondition failed","code":409})"),
      json_answer(200, "not json"),
  };
  ScriptedAnswer closed;
  closed.close_without_answer = true;
  script.push_back(closed);
  std::size_t next = 0;
  std::mutex m;
  ScriptedHttpServer server([&](const auto&) {
    std::lock_guard lock(m);
    // A closed connection stays closed: curl tries a reused one again once.
    return next < script.size() ? script[next++] : closed;
  });
  ClientConfig config;
  config.server = server.url("");
  config.token = "tok";
  config.timeout = 500ms;
  auto client = Client::create(config);
  ASSERT_TRUE(client);
  const Resources pods(*client, ResourceKind::Pod, "ns");

  auto got = pods.get("p");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["metadata"]["name"], "p");
  auto late = pods.get("p");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, KubeError::Kind::Transport);
  EXPECT_NE(late.error().message().find("timed out"), std::string::npos) << late.error().message();
  auto missing = pods.get("q");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_reason("NotFound"));
  auto conflict = pods.remove("p", DeleteOptions{"u1", "7"});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is_reason("Conflict"));
  auto garbled = pods.get("p");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, KubeError::Kind::Decode);
  auto dropped = pods.list_raw("a=b,c");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, KubeError::Kind::Transport);

  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 6u);  // the last one may have been tried twice
  EXPECT_EQ(requests[0].target, "/api/v1/namespaces/ns/pods/p");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body,
            R"({"apiVersion":"v1","kind":"DeleteOptions","preconditions":{"uid":"u1","resourceVersion":"7"}})");
  EXPECT_EQ(requests[5].target, "/api/v1/namespaces/ns/pods?labelSelector=a%3Db%2Cc");
  EXPECT_EQ(client->requests(), 6u);
}

TEST(KubeClient, SendsImpersonationAndTellsABodyLostFromNoAnswer) {
  ScriptedAnswer cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"items\":[";
  cut.keep_alive = false;
  ScriptedAnswer closed;
  closed.close_without_answer = true;
  int calls = 0;
  std::mutex m;
  ScriptedHttpServer server([&](const auto&) {
    std::lock_guard lock(m);
    return ++calls == 1 ? json_answer(200, "{}") : calls == 2 ? cut : closed;
  });
  ClientConfig config;
  config.server = server.url("");
  config.token = "tok";
  config.impersonate_user = "alice";
  config.impersonate_uid = "uid-1";
  config.impersonate_groups = {"devs", "ops"};
  config.impersonate_extra = {{"scopes", {"view", "edit"}}, {"a/b", {"x"}}};
  auto client = Client::create(config);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(http::Method::Get, "/api"));
  std::vector<std::pair<std::string, std::string>> sent;
  const auto requests = server.requests();
  for (const auto& h : requests.at(0).headers) {
    if (h.name.starts_with("Impersonate-") || h.name == "Authorization") sent.emplace_back(h.name, h.value);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                                    {"Impersonate-User", "alice"},
                                                                    {"Impersonate-Uid", "uid-1"},
                                                                    {"Impersonate-Group", "devs"},
                                                                    {"Impersonate-Group", "ops"},
                                                                    {"Impersonate-Extra-a%2Fb", "x"},
                                                                    {"Impersonate-Extra-scopes", "view"},
                                                                    {"Impersonate-Extra-scopes", "edit"}}));

  const Resources pods(*client, ResourceKind::Pod, "ns");
  auto body_lost = pods.list_raw("");
  ASSERT_FALSE(body_lost);
  EXPECT_EQ(body_lost.error().kind, KubeError::Kind::Transport);
  EXPECT_EQ(body_lost.error().code, 200) << "the head had arrived";
  auto nothing = pods.list_raw("");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, KubeError::Kind::Transport);
  EXPECT_EQ(nothing.error().code, 0);
}

// A request or a plugin run that takes its time is reported while it lasts,
// each from its start, with its bound.
TEST_F(KubeconfigTest, LongWaitsAreReported) {
  using namespace std::chrono_literals;
  ScriptedHttpServer server([&](const platform::testing::ReceivedRequest& r) {
    return json_answer(200, "{}", r.target.starts_with("/slow") ? 2300ms : 0ms);
  });
  const fs::path plugin = write("plugin", R"(#!/bin/sh
sleep 2.3
echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"tok"}}'
)",
                                true);
  struct Report {
    std::string what;
    long waited;
    long bound;
  };
  std::mutex m;
  std::vector<Report> reports;
  ClientConfig config;
  config.server = server.url("");
  config.timeout = std::chrono::seconds(20);
  config.plugin_limit = std::chrono::seconds(40);
  config.exec = ExecConfig{"client.authentication.k8s.io/v1beta1", plugin.string()};
  config.on_wait = [&](const std::string& what, std::chrono::seconds waited, std::chrono::seconds bound) {
    std::lock_guard lock(m);
    reports.push_back({what, waited.count(), bound.count()});
  };
  // One wait's reports, in order: from 0 s up, a second at a time (a busy
  // machine may skip one), past the 2 s the peer takes.
  const auto one_wait = [](const std::vector<Report>& got, const std::string& what, long bound, bool slow) {
    ASSERT_FALSE(got.empty()) << what;
    EXPECT_EQ(got.front().waited, 0) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].what, what);
      EXPECT_EQ(got[i].bound, bound);
      if (i > 0) EXPECT_GT(got[i].waited, got[i - 1].waited) << what;
    }
    if (slow) EXPECT_GE(got.back().waited, 2) << what;
  };
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error().message();
  {
    std::lock_guard lock(m);
    one_wait(reports, "the credential plugin \"" + plugin.string() + "\" to answer", 40, true);
    reports.clear();
  }
  ASSERT_TRUE(client->send(http::Method::Get, "/quick?labelSelector=a"));
  {
    std::lock_guard lock(m);
    one_wait(reports, "the API server to answer GET /quick", 20, false);
    reports.clear();
  }
  ASSERT_TRUE(client->send(http::Method::Delete, "/slow/x?labelSelector=a"));
  std::lock_guard lock(m);
  one_wait(reports, "the API server to answer DELETE /slow/x", 20, true);
}

// The cluster's proxy-url carries every request, whatever the environment
// says (a socks5 proxy, an http one with its own credentials); one that is
// down is named in the failure; plain http with credentials goes through
// a proxy on this machine only.
TEST_F(KubeconfigTest, RequestsGoThroughTheClustersProxy) {
  ScriptedHttpServer api([](const platform::testing::ReceivedRequest&) { return json_answer(200, "{}"); });
  ScriptedHttpServer http_proxy(
      [](const platform::testing::ReceivedRequest&) { return json_answer(200, R"({"via":"proxy"})"); });
  platform::testing::ConnectProxy socks(platform::testing::ConnectProxy::Protocol::Socks5);
  const std::string server = "http://127.0.0.1:" + std::to_string(api.port());
  const platform::testing::ClosedPort nothing_listens;
  const std::string closed = std::to_string(nothing_listens.port());
  platform::testing::EnvVar all_proxy("all_proxy", "http://127.0.0.1:" + closed);
  platform::testing::EnvVar no_proxy("no_proxy", "*");
  const auto connect = [&](const std::string& proxy, const std::string& to = {}) {
    auto config = parse_kubeconfig("current-context: x\nclusters:\n- {name: k, cluster: {server: '" +
                                       (to.empty() ? server : to) + "', proxy-url: '" + proxy +
                                       "'}}\nusers:\n- {name: u, user: {token: tok}}\ncontexts:\n- {name: x, "
                                       "context: {cluster: k, user: u}}\n",
                                   dir);
    EXPECT_TRUE(config) << config.error().text;
    auto c = client_config(*config, std::nullopt);
    EXPECT_TRUE(c) << c.error().message();
    c->timeout = std::chrono::seconds(10);
    return Client::create(*c);
  };

  auto via_socks = connect(socks.url());
  ASSERT_TRUE(via_socks) << via_socks.error().message();
  auto answer = via_socks->send(http::Method::Get, "/api");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(socks.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(api.port())});
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer tok");

  auto via_http = connect("http://me:p%40ss@127.0.0.1:" + std::to_string(http_proxy.port()));
  ASSERT_TRUE(via_http) << via_http.error().message();
  answer = via_http->send(http::Method::Get, "/api");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, R"({"via":"proxy"})");
  ASSERT_EQ(http_proxy.requests().size(), 1u);
  EXPECT_EQ(http_proxy.requests()[0].target, server + "/api");
  EXPECT_EQ(http_proxy.requests()[0].header("Proxy-Authorization"), "Basic bWU6cEBzcw==");
  for (const char* held : {"p%40ss", "p@ss", "bWU6cEBzcw=="}) {
    const auto c = via_http->credentials();
    EXPECT_NE(std::find(c.begin(), c.end(), held), c.end()) << held << " is kept out of what is shown";
  }

  auto down = connect("http://127.0.0.1:" + closed);
  ASSERT_TRUE(down) << down.error().message();
  answer = down->send(http::Method::Get, "/api");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, KubeError::Kind::Transport);
  EXPECT_EQ(answer.error().message().find("could not connect to " + server +
                                          "/api through the proxy http://127.0.0.1:" + closed + ": "),
            0u)
      << answer.error().message();
  EXPECT_EQ(api.requests().size(), 1u) << "nothing went past a proxy that is down";

  auto far = connect("socks5://proxy.example:1080");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "the cluster server \"" + server +
                "\" is plain http, reached through the proxy \"socks5://proxy.example:1080\", which is not on this "
                "machine: its credentials (bearer token, password or credential plugin) would cross the network "
                "unencrypted; use https (plain http is accepted only for a loopback address, reached directly or "
                "through a proxy on this machine)");
}

// A server over plain http gets no credential unless it is this machine;
// a loopback one is reached at the address as parsed.
TEST_F(KubeconfigTest, CredentialsGoOverPlainHttpOnlyToLoopback) {
  ScriptedHttpServer server([&](const platform::testing::ReceivedRequest&) { return json_answer(200, "{}"); });
  const std::string port = std::to_string(server.port());
  const fs::path plugin = write("plugin.sh", "#!/bin/sh\ntouch " + (dir / "plugin-ran").string() + "\nexit 1\n", true);
  struct Case {
    std::string server;
    const char* user;  // token, basic, exec or none
    bool refused;
  };
  const Case cases[] = {
      {"http://kube.example:" + port, "token", true},
      {"http://kube.example:" + port, "basic", true},
      {"http://kube.example:" + port, "exec", true},
      {"HTTP://10.0.0.5:" + port, "token", true},
      {"http://127.0.0.1@kube.example:" + port, "token", true},
      {"http://kube.example\\@127.0.0.1:" + port, "token", true},
      {"http://kube.example:" + port, "none", false},
      {"http://127.0.0.1:" + port, "token", false},
      {"http://0x7f000001:" + port + "/", "token", false},
      {"http://2130706433:" + port, "basic", false},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.server = c.server;
    config.timeout = std::chrono::seconds(5);
    const std::string user = c.user;
    if (user == "token") config.token = "kube-token-secret";
    if (user == "basic") config.username = "admin", config.password = "pw-secret";
    if (user == "exec") config.exec = ExecConfig{"client.authentication.k8s.io/v1beta1", plugin.string()};
    auto client = Client::create(config);
    if (!c.refused) {
      ASSERT_TRUE(client.has_value()) << c.server << ": " << client.error().message();
      if (user != "none") {
        auto answer = client->send(http::Method::Get, "/api");
        ASSERT_TRUE(answer.has_value()) << c.server << ": " << answer.error().message();
        EXPECT_TRUE(server.requests().back().has_header("Authorization")) << c.server;
      }
      continue;
    }
    ASSERT_FALSE(client.has_value()) << c.server;
    EXPECT_EQ(client.error().kind, KubeError::Kind::Config);
    EXPECT_NE(client.error().message().find("is plain http to "), std::string::npos) << client.error().message();
    EXPECT_NE(client.error().message().find("use https (plain http is accepted only for a loopback address)"),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir / "plugin-ran")) << "the plugin is not run for a server it may not be sent to";
}

TEST_F(KubeconfigTest, APluginTokenRefusedOnceIsRenewed) {
  const fs::path plugin = write("renew", R"(#!/bin/sh
n=$(cat "$(dirname "$0")/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$(dirname "$0")/count"
echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t'$n'"}}'
)",
                                true);
  std::vector<std::string> auth;
  std::mutex m;
  ScriptedHttpServer server([&](const platform::testing::ReceivedRequest& r) {
    std::lock_guard lock(m);
    auth.push_back(r.header("Authorization"));
    const bool list = r.target.find("/pods") != std::string::npos;
    if (r.header("Authorization") == "Bearer t1" || (list && r.header("Authorization") == "Bearer t2")) {
      return json_answer(401, R"({"kind":"Status","reason":"Unauthorized","message":"token expired"})");
    }
    return list ? json_answer(200, R"({"kind":"PodList","items":[]})") : json_answer(200, R"({"kind":"Namespace"})");
  });
  ClientConfig config;
  config.server = server.url("");
  config.exec = ExecConfig{};
  config.exec->api_version = "client.authentication.k8s.io/v1beta1";
  config.exec->command = plugin.string();
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error().message();
  auto ns = Resources(*client, ResourceKind::Namespace).get("agents");
  ASSERT_TRUE(ns) << ns.error().message();
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer t1", "Bearer t2"}));
  // A list's body goes to its own buffer, and the refused answer's body is
  // not left in front of the one that came after the renewal.
  auto list = Resources(*client, ResourceKind::Pod, "agents").list_raw("");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->head.status, 200);
  EXPECT_EQ(list->head.body, "");
  EXPECT_EQ(list->body.view(), R"({"kind":"PodList","items":[]})");
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer t1", "Bearer t2", "Bearer t2", "Bearer t3"}));
}

// The environment's proxy as kubectl reads it, which is not curl's reading:
// the upper-case name first, no all_proxy, loopback never proxied (decided
// on the host as parsed, in every form it may be written in), and NO_PROXY's
// entries as Go reads them.
TEST(KubeProxy, TheEnvironmentsProxyIsReadAsKubectlReadsIt) {
  const char* const names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                               "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  std::vector<std::unique_ptr<platform::testing::EnvVar>> cleared;
  for (const char* n : names) cleared.push_back(std::make_unique<platform::testing::EnvVar>(n, nullptr));
  using Env = std::map<std::string, std::string>;
  const auto with = [](const Env& env, const std::string& server) {
    std::vector<std::unique_ptr<platform::testing::EnvVar>> set;
    for (const auto& [n, v] : env) set.push_back(std::make_unique<platform::testing::EnvVar>(n.c_str(), v));
    return environment_proxy(server);
  };
  const std::string p = "http://proxy.example:3128";

  // Loopback, however it is written, for either scheme and either name.
  const std::vector<std::string> loopback = {"127.0.0.1",  "127.1.2.3",  "127.255.255.254",   "localhost",
                                             "LocalHost",  "[::1]",      "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]",
                                             "0x7f000001", "2130706433", "127.0.0.1.",        "0177.0.0.1"};
  const std::vector<std::string> elsewhere = {"kube.example", "localhost.example", "foo.localhost", "128.0.0.1",
                                              "[::2]",        "[::ffff:10.0.0.1]", "10.0.0.1",      "127.0.0.1.example",
                                              "localhost6"};
  for (const std::string scheme : {"https", "http"}) {
    const std::string upper = scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
    const std::string lower = scheme == "https" ? "https_proxy" : "http_proxy";
    for (const std::string& name : {upper, lower}) {
      for (const auto& host : loopback) {
        for (const std::string port : {"", ":6443"}) {
          EXPECT_EQ(with({{name, p}}, scheme + "://" + host + port + "/"), "") << name << " " << host << port;
        }
      }
      for (const auto& host : elsewhere) EXPECT_EQ(with({{name, p}}, scheme + "://" + host + "/"), p) << host;
    }
    // The upper case first; the other scheme's name and all_proxy never.
    EXPECT_EQ(with({{upper, p}, {lower, "http://lower:1"}}, scheme + "://kube.example"), p);
    EXPECT_EQ(with({{upper, ""}, {lower, p}}, scheme + "://kube.example"), p);
    EXPECT_EQ(with({{scheme == "https" ? "HTTP_PROXY" : "HTTPS_PROXY", p}}, scheme + "://kube.example"), "");
    EXPECT_EQ(with({{"ALL_PROXY", p}, {"all_proxy", p}}, scheme + "://kube.example"), "");
  }
  // A host the URL Standard and curl would read apart is not spared.
  EXPECT_EQ(with({{"HTTPS_PROXY", p}}, "https://127.0.0.1\\@kube.example/"), p);
  EXPECT_EQ(with({{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://kube.example\\@127.0.0.1/"), p);
  // A setting without a scheme is an http proxy; one with a scheme stays as
  // it is (the HTTP client refuses one it cannot use, naming it).
  EXPECT_EQ(with({{"HTTPS_PROXY", "proxy.example:3128"}}, "https://kube.example"), p);
  EXPECT_EQ(with({{"HTTPS_PROXY", "socks5://me:pw@proxy.example:1080"}}, "https://kube.example"),
            "socks5://me:pw@proxy.example:1080");

  struct Case {
    std::string no_proxy;
    std::string server;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"*", "https://kube.example", true},
      {" * ", "https://10.0.0.1", true},
      {"kube.example", "https://kube.example", true},
      {"kube.example", "https://api.kube.example", true},
      {"kube.example", "https://badkube.example", false},
      {"KUBE.Example", "https://kube.example:6443", true},
      {".kube.example", "https://kube.example", false},
      {".kube.example", "https://api.kube.example", true},
      {"*.kube.example", "https://kube.example", false},
      {"*.kube.example", "https://api.kube.example", true},
      {"kube.example.", "https://kube.example", false},
      {"other.example, kube.example", "https://kube.example", true},
      {",,other.example,,", "https://kube.example", false},
      {"kube.example:6443", "https://kube.example:6443", true},
      {"kube.example:6443", "https://kube.example", false},
      {"kube.example:443", "https://kube.example", true},
      {"kube.example:80", "http://kube.example/", true},
      {"10.0.0.0/8", "https://10.1.2.3", true},
      {"10.0.0.0/8", "https://11.1.2.3", false},
      {"10.0.0.0/33", "https://10.1.2.3", false},
      {"10.1.2.3", "https://10.1.2.3:6443", true},
      {"10.1.2.3:6443", "https://10.1.2.3:6443", true},
      {"10.1.2.3:6443", "https://10.1.2.3", false},
      {"10.1.2.3", "https://10.1.2.4", false},
      {"::ffff:10.1.2.3", "https://10.1.2.3", true},
      {"fd00::1", "https://[fd00::1]", true},
      {"[fd00::1]:6443", "https://[fd00::1]:6443", true},
      {"fd00::/8", "https://[fd12::5]", true},
      {"fd00::/8", "https://10.1.2.3", false},
      {"10.0.0.0/8", "https://[fd12::5]", false},
      {":6443", "https://kube.example:6443", false},
      {"kube.example/8", "https://kube.example", false},
  };
  for (const auto& c : cases) {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      EXPECT_EQ(with({{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}, {name, c.no_proxy}}, c.server), c.direct ? "" : p)
          << name << "=" << c.no_proxy << " for " << c.server;
    }
  }
  // NO_PROXY first.
  EXPECT_EQ(
      with({{"HTTPS_PROXY", p}, {"NO_PROXY", "other.example"}, {"no_proxy", "kube.example"}}, "https://kube.example"),
      p);
}

// With the environment's proxies down, a loopback API server is reached
// straight (curl would have gone through http_proxy or all_proxy and
// failed); another server goes through HTTP_PROXY, with its credentials,
// which the client counts among its own.
TEST(KubeProxy, RequestsTakeTheRouteKubectlTakes) {
  ScriptedHttpServer api(
      [](const platform::testing::ReceivedRequest&) { return json_answer(200, R"({"via":"api"})"); });
  ScriptedHttpServer proxy(
      [](const platform::testing::ReceivedRequest&) { return json_answer(200, R"({"via":"proxy"})"); });
  const platform::testing::ClosedPort nothing_listens;
  const std::string closed = "http://127.0.0.1:" + std::to_string(nothing_listens.port());
  platform::testing::EnvVar no_upper("NO_PROXY", nullptr);
  platform::testing::EnvVar no_lower("no_proxy", nullptr);
  platform::testing::EnvVar all_upper("ALL_PROXY", closed);
  platform::testing::EnvVar all_lower("all_proxy", closed);
  const auto connect = [](const std::string& server) {
    ClientConfig config;
    config.server = server;
    config.token = "tok";
    config.timeout = std::chrono::seconds(10);
    return Client::create(config);
  };
  {
    platform::testing::EnvVar upper("HTTP_PROXY", closed);
    platform::testing::EnvVar lower("http_proxy", closed);
    for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.1."}) {
      auto client = connect("http://" + host + ":" + std::to_string(api.port()));
      ASSERT_TRUE(client) << host << ": " << client.error().message();
      auto r = client->send(http::Method::Get, "/api");
      ASSERT_TRUE(r) << host << ": " << r.error().message();
      EXPECT_EQ(r->body, R"({"via":"api"})") << host;
    }
  }
  platform::testing::EnvVar upper("HTTP_PROXY", "me:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  platform::testing::EnvVar lower("http_proxy", closed);
  // Without credentials: plain http elsewhere gets none.
  ClientConfig config;
  config.server = "http://kube.example:6443";
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error().message();
  auto r = client->send(http::Method::Get, "/api");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"via":"proxy"})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://kube.example:6443/api");
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic bWU6cEBzcw==");
  const auto held = client->credentials();
  for (const char* secret : {"p%40ss", "p@ss", "bWU6cEBzcw=="}) {
    EXPECT_NE(std::find(held.begin(), held.end(), secret), held.end()) << secret << " is kept out of what is shown";
  }
  EXPECT_EQ(api.requests().size(), 3u);
}

}  // namespace
}  // namespace vorn::platform::kube
