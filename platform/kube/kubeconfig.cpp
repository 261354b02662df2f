#include "platform/kube/kubeconfig.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/encoding/base64.hpp"

namespace vorn::platform::kube {
namespace {

namespace fs = std::filesystem;

std::unexpected<KubeconfigError> fail(std::string text) { return std::unexpected(KubeconfigError{std::move(text)}); }

std::string scalar(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull() || !v.IsScalar()) return {};
  return v.as<std::string>();
}

bool flag(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || !v.IsScalar()) return false;
  const std::string s = v.as<std::string>();
  return s == "true" || s == "True" || s == "TRUE" || s == "yes" || s == "on";
}

ExecConfig read_exec(const YAML::Node& node) {
  ExecConfig e;
  e.api_version = scalar(node, "apiVersion");
  e.command = scalar(node, "command");
  if (const YAML::Node args = node["args"]; args && args.IsSequence()) {
    for (const auto& a : args) e.args.push_back(a.IsScalar() ? a.as<std::string>() : std::string());
  }
  if (const YAML::Node env = node["env"]; env && env.IsSequence()) {
    for (const auto& v : env) e.env.emplace_back(scalar(v, "name"), scalar(v, "value"));
  }
  e.install_hint = scalar(node, "installHint");
  e.provide_cluster_info = flag(node, "provideClusterInfo");
  e.interactive_mode = scalar(node, "interactiveMode");
  return e;
}

// Each named entry of a list; the first of a name within one file wins too.
template <class F>
void each_named(const YAML::Node& root, const char* list, const char* body, F&& f) {
  const YAML::Node items = root[list];
  if (!items || !items.IsSequence()) return;
  for (const auto& item : items) {
    if (!item.IsMap()) continue;
    const std::string name = scalar(item, "name");
    const YAML::Node b = item[body];
    f(name, b && b.IsMap() ? b : YAML::Node(YAML::NodeType::Map));
  }
}

}  // namespace

fs::path resolve(const fs::path& origin, const std::string& path) {
  if (path.empty()) return {};
  const fs::path p(path);
  if (p.is_absolute() || origin.empty()) return p.lexically_normal();
  return (origin / p).lexically_normal();
}

std::expected<Kubeconfig, KubeconfigError> parse_kubeconfig(std::string_view yaml, const fs::path& origin) {
  Kubeconfig out;
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return fail("the document is not a mapping");
    out.current_context = scalar(root, "current-context");
    each_named(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& c) {
      ClusterEntry e;
      e.server = scalar(c, "server");
      e.certificate_authority = scalar(c, "certificate-authority");
      e.certificate_authority_data = scalar(c, "certificate-authority-data");
      e.insecure_skip_tls_verify = flag(c, "insecure-skip-tls-verify");
      e.tls_server_name = scalar(c, "tls-server-name");
      e.proxy_url = scalar(c, "proxy-url");
      e.origin = origin;
      out.clusters.emplace(name, std::move(e));
    });
    each_named(root, "users", "user", [&](const std::string& name, const YAML::Node& u) {
      UserEntry e;
      e.client_certificate = scalar(u, "client-certificate");
      e.client_certificate_data = scalar(u, "client-certificate-data");
      e.client_key = scalar(u, "client-key");
      e.client_key_data = scalar(u, "client-key-data");
      e.token = scalar(u, "token");
      e.token_file = scalar(u, "tokenFile");
      e.username = scalar(u, "username");
      e.password = scalar(u, "password");
      if (const YAML::Node exec = u["exec"]; exec && exec.IsMap()) e.exec = read_exec(exec);
      e.origin = origin;
      out.users.emplace(name, std::move(e));
    });
    each_named(root, "contexts", "context", [&](const std::string& name, const YAML::Node& c) {
      out.contexts.emplace(name, ContextEntry{scalar(c, "cluster"), scalar(c, "user"), scalar(c, "namespace")});
    });
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return out;
}

void merge_into(Kubeconfig& into, const Kubeconfig& later) {
  if (into.current_context.empty()) into.current_context = later.current_context;
  for (const auto& [k, v] : later.clusters) into.clusters.emplace(k, v);
  for (const auto& [k, v] : later.users) into.users.emplace(k, v);
  for (const auto& [k, v] : later.contexts) into.contexts.emplace(k, v);
}

std::vector<fs::path> kubeconfig_files(const char* kubeconfig_env, const char* home) {
  std::vector<fs::path> out;
  if (kubeconfig_env != nullptr && *kubeconfig_env != '\0') {
    std::set<std::string> seen;
    std::string_view list(kubeconfig_env);
    while (true) {
      const auto colon = list.find(':');
      const std::string entry(list.substr(0, colon));
      if (!entry.empty() && seen.insert(entry).second) {
        std::error_code ec;
        if (fs::exists(entry, ec)) out.emplace_back(entry);
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
    return out;
  }
  if (home != nullptr && *home != '\0') {
    const fs::path path = fs::path(home) / ".kube" / "config";
    std::error_code ec;
    if (fs::exists(path, ec)) out.push_back(path);
  }
  return out;
}

std::expected<std::string, KubeconfigError> read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail("could not read " + path.string());
  return buffer.str();
}

std::expected<Kubeconfig, KubeconfigError> load_files(const std::vector<fs::path>& files) {
  if (files.empty()) return fail("no kubeconfig found (KUBECONFIG names no existing file and ~/.kube/config is missing)");
  Kubeconfig merged;
  for (const fs::path& file : files) {
    auto text = read_file_bytes(file);
    if (!text) return std::unexpected(std::move(text.error()));
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    auto one = parse_kubeconfig(*text, (ec ? file : absolute).parent_path());
    if (!one) return fail("could not parse " + file.string() + ": " + one.error().text);
    merge_into(merged, *one);
  }
  return merged;
}

std::expected<Kubeconfig, KubeconfigError> load_default() {
  return load_files(kubeconfig_files(std::getenv("KUBECONFIG"), std::getenv("HOME")));
}

std::expected<json::OrderedJson, KubeconfigError> flattened_view(const Kubeconfig& config) {
  using J = json::OrderedJson;
  // A file reference becomes its content; inline data stays as written.
  const auto data = [](const fs::path& origin, const std::string& path,
                       const std::string& inline_data) -> std::expected<std::string, KubeconfigError> {
    if (path.empty()) return inline_data;
    auto bytes = read_file_bytes(resolve(origin, path));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return encoding::base64_encode(*bytes);
  };
  J clusters = J::array();
  for (const auto& [name, c] : config.clusters) {
    J body = J::object();
    if (!c.server.empty()) body["server"] = c.server;
    if (!c.tls_server_name.empty()) body["tls-server-name"] = c.tls_server_name;
    if (c.insecure_skip_tls_verify) body["insecure-skip-tls-verify"] = true;
    auto ca = data(c.origin, c.certificate_authority, c.certificate_authority_data);
    if (!ca) return std::unexpected(std::move(ca.error()));
    if (!ca->empty()) body["certificate-authority-data"] = *ca;
    if (!c.proxy_url.empty()) body["proxy-url"] = c.proxy_url;
    clusters.push_back(J{{"name", name}, {"cluster", body}});
  }
  J users = J::array();
  for (const auto& [name, u] : config.users) {
    J body = J::object();
    auto cert = data(u.origin, u.client_certificate, u.client_certificate_data);
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (!cert->empty()) body["client-certificate-data"] = *cert;
    auto key = data(u.origin, u.client_key, u.client_key_data);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->empty()) body["client-key-data"] = *key;
    if (!u.token.empty()) body["token"] = u.token;
    if (!u.token_file.empty()) body["tokenFile"] = u.token_file;
    if (!u.username.empty()) body["username"] = u.username;
    if (!u.password.empty()) body["password"] = u.password;
    if (u.exec) {
      J exec = J::object();
      exec["command"] = u.exec->command;
      if (!u.exec->args.empty()) exec["args"] = u.exec->args;
      if (!u.exec->env.empty()) {
        J env = J::array();
        for (const auto& [n, v] : u.exec->env) env.push_back(J{{"name", n}, {"value", v}});
        exec["env"] = env;
      }
      exec["apiVersion"] = u.exec->api_version;
      if (!u.exec->install_hint.empty()) exec["installHint"] = u.exec->install_hint;
      exec["provideClusterInfo"] = u.exec->provide_cluster_info;
      exec["interactiveMode"] = u.exec->interactive_mode.empty() ? "IfAvailable" : u.exec->interactive_mode;
      body["exec"] = exec;
    }
    users.push_back(J{{"name", name}, {"user", body}});
  }
  J contexts = J::array();
  for (const auto& [name, c] : config.contexts) {
    J body = J::object();
    if (!c.cluster.empty()) body["cluster"] = c.cluster;
    if (!c.user.empty()) body["user"] = c.user;
    if (!c.namespace_.empty()) body["namespace"] = c.namespace_;
    contexts.push_back(J{{"name", name}, {"context", body}});
  }
  return J{{"clusters", clusters}, {"users", users}, {"contexts", contexts}, {"current-context", config.current_context}};
}

}  // namespace vorn::platform::kube
