#pragma once
// kubeconfig files as kubectl reads them: the KUBECONFIG list (or
// ~/.kube/config) merged with the first file to name a cluster, user or
// context winning and the first current-context set winning; paths in a
// file are relative to that file's directory. A file that names one
// cluster, user or context twice is refused, as kubectl refuses it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::kube {

struct KubeconfigError {
  std::string text;
  // For a file past its limit: its size.
  std::optional<std::uint64_t> too_large;
  const std::string& message() const { return text; }
};

// A credential plugin (client.authentication.k8s.io ExecCredential).
struct ExecConfig {
  std::string api_version;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"; empty: not given
};

struct ClusterEntry {
  std::string server;
  std::string certificate_authority;       // a path
  std::string certificate_authority_data;  // base64 of PEM
  bool insecure_skip_tls_verify = false;
  bool disable_compression = false;
  std::string tls_server_name;
  std::string proxy_url;
  // The extension named "client.authentication.k8s.io/exec", as JSON: what a
  // credential plugin that asks for the cluster's information is given.
  std::optional<json::Json> exec_extension;
  std::filesystem::path origin;  // the directory of the file it came from
};

struct UserEntry {
  std::string client_certificate;
  std::string client_certificate_data;
  std::string client_key;
  std::string client_key_data;
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  // An auth-provider block: its name ("oidc") and its config's scalars.
  std::string auth_provider;
  std::map<std::string, std::string> auth_provider_config;
  // Whom to act as ("as", "as-uid", "as-groups", "as-user-extra").
  std::string impersonate;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_extra;
  std::filesystem::path origin;
};

struct ContextEntry {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::string current_context;
  std::map<std::string, ClusterEntry> clusters;
  std::map<std::string, UserEntry> users;
  std::map<std::string, ContextEntry> contexts;
};

// One file's text; `origin` is the directory relative paths start from.
[[nodiscard]] vorn::Result<Kubeconfig, KubeconfigError> parse_kubeconfig(std::string_view yaml,
                                                                         const std::filesystem::path& origin);

// Adds what `later` defines and `into` does not.
void merge_into(Kubeconfig& into, const Kubeconfig& later);

// The files to read: KUBECONFIG split at ':' (empty entries and repeats
// dropped, missing files skipped), else `home`/.kube/config.
std::vector<std::filesystem::path> kubeconfig_files(const char* kubeconfig_env, const char* home);

// The merged configuration of the user, from the process's KUBECONFIG and
// HOME. Fails when no file exists or one cannot be read or parsed.
[[nodiscard]] vorn::Result<Kubeconfig, KubeconfigError> load_default();
[[nodiscard]] vorn::Result<Kubeconfig, KubeconfigError> load_files(const std::vector<std::filesystem::path>& files);

// What `kubectl config view --merge --flatten -o json` shows of it: file
// references replaced by their contents, base64-encoded.
[[nodiscard]] vorn::Result<json::OrderedJson, KubeconfigError> flattened_view(const Kubeconfig& config);

// The most of a kubeconfig file, and of a certificate, key or token file it
// names, that is read.
inline constexpr std::uint64_t kMaxKubeconfigBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxCredentialFileBytes = std::uint64_t{1} << 20;
// The longest bearer token taken, from the kubeconfig, a token file, an
// oidc provider or a credential plugin.
inline constexpr std::uint64_t kMaxTokenBytes = std::uint64_t{64} << 10;

// A regular file's text, for kubeconfig, certificate and token files;
// anything else (a FIFO, a device), a file past `limit` or one that is not
// UTF-8 is refused.
[[nodiscard]] vorn::Result<std::string, KubeconfigError> read_file_bytes(const std::filesystem::path& path,
                                                                         std::uint64_t limit = kMaxCredentialFileBytes);

// `path` against the entry's origin, unless it is absolute.
std::filesystem::path resolve(const std::filesystem::path& origin, const std::string& path);

}  // namespace vorn::platform::kube
