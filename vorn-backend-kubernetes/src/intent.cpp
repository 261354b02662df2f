/*
 * Writes the pod's intent as JSON text with a fixed member order and hashes it. The hash covers
 * the exact bytes, so reordering, renaming or reformatting a member changes the fingerprint even
 * when the pod would be the same. Of the environment only the names go in; a changed value leaves
 * the fingerprint alone.
 */
#include "vorn-backend-kubernetes/src/intent.hpp"

#include <algorithm>

#include "platform/json/write.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::backend_kubernetes {
namespace {

namespace json = vorn::platform::json;

// Relies on out starting with a single '{': a length above 1 means a member is already there and a
// comma is due.
void key(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  json::append_string(out, name);
  out += ':';
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::append_string(out, value);
}

void text_array(std::string& out, std::string_view name, const std::vector<std::string>& values) {
  key(out, name);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, values[i]);
  }
  out += ']';
}

}  // namespace

IntentTemplate IntentTemplate::make(const ProviderConfig& config, std::vector<std::string> env_keys) {
  // Sorting makes B, A and A, B give one fingerprint. The pull secrets keep the config's order, so
  // swapping two of them changes it.
  std::sort(env_keys.begin(), env_keys.end());
  return IntentTemplate{config.namespace_,         config.image,       config.resources, config.service_account,
                        config.image_pull_secrets, std::move(env_keys)};
}

std::string IntentTemplate::canonical_text() const {
  std::string out = "{";
  key(out, "template_version");
  out += "1";
  text_member(out, "namespace", namespace_);
  text_member(out, "image", image);
  text_member(out, "cpu_request", resources.cpu_request);
  text_member(out, "memory_request", resources.memory_request);
  text_member(out, "cpu_limit", resources.cpu_limit);
  text_member(out, "memory_limit", resources.memory_limit);
  // An absent account is written as null, while an empty pull-secret list is left out below.
  // Changing either form would alter existing fingerprints.
  if (service_account) {
    text_member(out, "service_account", *service_account);
  } else {
    key(out, "service_account");
    out += "null";
  }
  if (!image_pull_secrets.empty()) text_array(out, "image_pull_secrets", image_pull_secrets);
  text_member(out, "restart_policy", "Never");
  key(out, "termination_grace_period_seconds");
  out += "60";
  text_array(out, "env_keys", env_keys);
  // A fixed text stands in for the Secret's name, which differs per attempt and would keep two
  // attempts from matching.
  text_member(out, "env_from_secret", "<per-attempt-secret>");
  text_member(out, "workspace_mount_path", "/home/agent");
  key(out, "run_as_user");
  out += "10001";
  key(out, "run_as_group");
  out += "10001";
  out += '}';
  return out;
}

Fingerprint IntentTemplate::fingerprint() const { return Fingerprint{platform::nostr::sha256_hex(canonical_text())}; }

}  // namespace vorn::backend_kubernetes
