#pragma once
// The harness environment as the Kubernetes connector writes it into the
// agent's Secret: its own merge, name checks and size rule (values only,
// the cap of a Secret's data).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/env.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::backend_kubernetes {

using Env = sandbox_connector::Env;

[[nodiscard]] vorn::Result<Env, std::string> build_env(const sandbox_connector::AgentPayload& agent,
                                                       std::optional<std::uint64_t> inactivity_seconds,
                                                       const std::string& generation);

}  // namespace vorn::backend_kubernetes
