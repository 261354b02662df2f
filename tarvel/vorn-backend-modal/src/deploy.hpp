#pragma once
// The converging Modal deploy: exactly one live sandbox runs the agent's
// harness. A live one found by the agent's tag is kept (later live ones are
// terminated, so two harnesses never answer as one agent) and awaited;
// otherwise exited ones are cleared and a new one is created and awaited.

#include <chrono>
#include <string>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-modal/src/config.hpp"
#include "tarvel/vorn-backend-modal/src/substrate.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::backend_modal::deploy {

using platform::time::Clock;

inline constexpr std::chrono::seconds kStartupBudget{600};
inline constexpr std::chrono::seconds kPollInterval{2};

// "vorn-agent-" and the first 12 characters of the key.
std::string sandbox_name(const std::string& pubkey_hex);

[[nodiscard]] vorn::Result<std::string, std::string> await_running(
    ModalOps& ops, const std::string& id, const config::ProviderConfig& config,
    const Clock& clock = platform::time::system_clock(),
    const sandbox_connector::NoticeSink& notices = sandbox_connector::notice_to_stderr);

[[nodiscard]] vorn::Result<std::string, std::string> deploy(
    ModalOps& ops, const std::string& pubkey_hex, const config::ProviderConfig& config, Env env,
    const Clock& clock = platform::time::system_clock(),
    const sandbox_connector::NoticeSink& notices = sandbox_connector::notice_to_stderr);

}  // namespace vorn::backend_modal::deploy
