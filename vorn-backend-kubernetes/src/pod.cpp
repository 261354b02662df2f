/*
 * Turns an agent's identity, the provider configuration and a generation string into the JSON
 * manifests of a Secret and a pod. Both builders derive the Secret's name from identity and
 * generation, so a caller must pass the same generation to both or the pod will refer to another
 * Secret. Both objects carry the identity's labels, so one selector can list them together.
 */
#include "vorn-backend-kubernetes/src/pod.hpp"

namespace vorn::backend_kubernetes {

using platform::json::Json;

namespace {

Json labels_of(const AgentIdentity& identity) {
  Json labels = Json::object();
  for (const auto& [k, v] : identity.labels()) labels[k] = v;
  return labels;
}

}  // namespace

Json build_secret(const AgentIdentity& identity, const std::string& namespace_, const std::string& generation,
                  Env environment) {
  Json data = Json::object();
  for (auto& [name, value] : environment) data[name] = std::move(value);
  // Kubernetes refuses changes to the data of an immutable Secret, so a changed environment needs
  // a new generation and with it a new name.
  return Json{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata",
       {{"name", identity.secret_name(generation)},
        {"namespace", namespace_},
        {"labels", labels_of(identity)},
        {"annotations", {{domain_key("agent-pubkey-full"), identity.pubkey}}}}},
      {"immutable", true},
      {"stringData", std::move(data)},
  };
}

Json build_pod(const AgentIdentity& identity, const ProviderConfig& config, const std::string& generation,
               const Fingerprint& fingerprint) {
  const Resources& r = config.resources;
  // With optional set to false the container cannot start while the Secret is missing, instead of
  // running without its environment.
  Json container{
      {"name", "agent"},
      {"image", config.image},
      {"envFrom", Json::array({{{"secretRef", {{"name", identity.secret_name(generation)}, {"optional", false}}}}})},
      {"resources",
       {{"requests", {{"cpu", r.cpu_request}, {"memory", r.memory_request}}},
        {"limits", {{"cpu", r.cpu_limit}, {"memory", r.memory_limit}}}}},
      {"securityContext", {{"allowPrivilegeEscalation", false}, {"capabilities", {{"drop", Json::array({"ALL"})}}}}},
      {"volumeMounts", Json::array({{{"name", "workspace"}, {"mountPath", "/home/agent"}}})},
  };
  // With restartPolicy Never an exited container stays exited, so the reconciler can observe the
  // exit and decide on a replacement itself.
  Json spec{
      {"containers", Json::array({std::move(container)})},
      {"restartPolicy", "Never"},
      {"terminationGracePeriodSeconds", 60},
      {"automountServiceAccountToken", false},
      {"securityContext",
       {{"runAsUser", 10001},
        {"runAsGroup", 10001},
        {"fsGroup", 10001},
        {"runAsNonRoot", true},
        {"seccompProfile", {{"type", "RuntimeDefault"}}}}},
      {"volumes", Json::array({{{"name", "workspace"}, {"emptyDir", Json::object()}}})},
  };
  // Left out when unset, so that the namespace's default service account applies.
  if (config.service_account) spec["serviceAccountName"] = *config.service_account;
  if (!config.image_pull_secrets.empty()) {
    Json secrets = Json::array();
    for (const auto& name : config.image_pull_secrets) secrets.push_back({{"name", name}});
    spec["imagePullSecrets"] = std::move(secrets);
  }
  return Json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", identity.pod_name()},
        {"namespace", config.namespace_},
        {"labels", labels_of(identity)},
        {"annotations",
         {{domain_key("agent-pubkey-full"), identity.pubkey},
          {domain_key("create-intent"), fingerprint.hex},
          {domain_key("image"), config.image}}}}},
      {"spec", std::move(spec)},
  };
}

}  // namespace vorn::backend_kubernetes
