#pragma once
// The converging E2B deploy: find the agent's running sandbox (clearing
// duplicates) and make sure its harness runs, or create one, start the
// harness in it and wait until it is seen running. A sandbox this run
// created and could not bring up is killed again.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tarvel/vorn-backend-e2b/src/config.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/pacing.hpp"

namespace vorn::backend_e2b::deploy {

inline constexpr std::chrono::seconds kPollInterval{2};

using sandbox_connector::Pacing;

struct Harness {
  std::string command;  // "vorn-acp"
  std::vector<std::string> args;
};

// The sandbox id, or the error text of the deploy.
[[nodiscard]] std::expected<std::string, std::string> deploy(ControlPlane& control, DataPlane& data,
                                                             const std::string& pubkey_hex,
                                                             const config::ProviderConfig& config, const Env& env,
                                                             const Harness& harness,
                                                             const Pacing& pacing = Pacing::real());

}  // namespace vorn::backend_e2b::deploy
