#pragma once
// The two objects that carry an agent: the per-attempt Secret holding the
// harness environment, and the pod whose one container reads it. Pure
// builders; the reconciler creates what they make.

#include <string>

#include "platform/json/json.hpp"
#include "vorn-backend-kubernetes/src/config.hpp"
#include "vorn-backend-kubernetes/src/env.hpp"
#include "vorn-backend-kubernetes/src/intent.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"

namespace vorn::backend_kubernetes {

platform::json::Json build_secret(const AgentIdentity& identity, const std::string& namespace_,
                                  const std::string& generation, Env environment);

platform::json::Json build_pod(const AgentIdentity& identity, const ProviderConfig& config,
                               const std::string& generation, const Fingerprint& fingerprint);

}  // namespace vorn::backend_kubernetes
