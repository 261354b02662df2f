#pragma once
// The Modal connector's front: its protocol values, the checks a deploy
// passes before the sidecar is started, and the deploy itself.

#include <string>

#include "platform/result/result.hpp"
#include "tarvel/vorn-backend-modal/src/config.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::backend_modal {

inline constexpr std::uint64_t kSidecarDeadlineSecs = 600;

using ValidatedDeploy = sandbox_connector::ValidatedDeploy<config::ProviderConfig>;

// Configuration, key, generation, harness environment and provider check.
[[nodiscard]] vorn::Result<ValidatedDeploy, std::string> validate_deploy(const sandbox_connector::DeployRequest& r);

sandbox_connector::Connector connector();

}  // namespace vorn::backend_modal
