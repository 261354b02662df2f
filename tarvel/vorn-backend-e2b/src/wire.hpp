#pragma once
// The E2B connector's front: its protocol values, the checks a deploy
// passes before any sandbox is touched, and the deploy itself.

#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "tarvel/vorn-backend-e2b/src/config.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::backend_e2b {

inline constexpr const char* kHarnessCommand = "vorn-acp";

using ValidatedDeploy = sandbox_connector::ValidatedDeploy<config::ProviderConfig>;

// Configuration, key, generation and harness environment, the first
// failure's text.
[[nodiscard]] vorn::Result<ValidatedDeploy, std::string> validate_deploy(const sandbox_connector::DeployRequest& r);

// vorn-acp takes no positional arguments: it reads all of its settings,
// the coding agent's own arguments (VORN_ACP_AGENT_ARGS) included, from the
// environment the connector writes, so it is started with none.
std::vector<std::string> harness_args(const sandbox_connector::DeployRequest& r);

sandbox_connector::Connector connector();

}  // namespace vorn::backend_e2b
