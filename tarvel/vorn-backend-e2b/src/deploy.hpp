#pragma once
// The converging E2B deploy: find the agent's running sandbox (clearing
// duplicates) and take it once its harness is seen running, or create one,
// start the harness in it and wait until it is seen running. A found
// sandbox whose harness does not run, and that no other deploy can still be
// bringing up, is replaced; a harness is started only in a sandbox this run
// created, and every sandbox this run created and cannot use is killed.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-e2b/src/config.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::backend_e2b::deploy {

using platform::time::Clock;

inline constexpr std::chrono::seconds kPollInterval{2};

struct Harness {
  std::string command;  // "vorn-acp"
  std::vector<std::string> args;
};

// The sandbox id, or the error text of the deploy.
[[nodiscard]] vorn::Result<std::string, std::string> deploy(
    ControlPlane& control, DataPlane& data, const std::string& pubkey_hex, const config::ProviderConfig& config,
    const Env& env, const Harness& harness, const Clock& clock = platform::time::system_clock(),
    const sandbox_connector::NoticeSink& notices = sandbox_connector::notice_to_stderr);

}  // namespace vorn::backend_e2b::deploy
