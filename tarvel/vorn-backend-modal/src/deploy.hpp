#pragma once
// The converging Modal deploy: exactly one live sandbox runs the agent's
// harness, and every deploy of the agent answers with it, also when deploys
// race.
//
// The sidecar lists the agent's sandboxes in the order they were created,
// so the first live one listed is the earliest, the same one for every
// deploy. A deploy that finds a live one awaits the first and, once it
// runs, terminates the later ones (each would run a second harness under
// the same key). Finding none, it clears the exited ones, creates one and
// awaits it, then lists again: when an earlier live sandbox is there (a
// racing deploy's), it awaits that one, terminates its own and answers
// with that one. A deploy whose create failed, or whose sandbox ended while
// it was awaited, follows a live sandbox that another deploy made. One
// deadline of 600 s from the start bounds the whole deploy.

#include <chrono>
#include <optional>
#include <string>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-modal/src/config.hpp"
#include "tarvel/vorn-backend-modal/src/substrate.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

namespace vorn::backend_modal::deploy {

using platform::time::Clock;

inline constexpr std::chrono::seconds kStartupBudget{600};
inline constexpr std::chrono::seconds kPollInterval{2};

// "vorn-agent-" and the first 12 characters of the key.
std::string sandbox_name(const std::string& pubkey_hex);

// What became of an awaited sandbox.
struct Awaited {
  enum class Kind { Running, Exited, TimedOut };
  Kind kind = Kind::Running;
  std::optional<int> exit_code;  // Exited only
};

// Asks for the sandbox's state at once and then every poll interval until
// it runs, it has exited, or the deploy's deadline has passed; a status
// that fails ends the wait with its text.
[[nodiscard]] vorn::Result<Awaited, std::string> await_running(ModalOps& ops, const std::string& id,
                                                               sandbox_connector::DeployWatch& watch);

// The sandbox id, or the error text of the deploy. `watch` holds the
// deploy's deadline (kStartupBudget from its start) and its progress lines.
[[nodiscard]] vorn::Result<std::string, std::string> deploy(ModalOps& ops, const std::string& pubkey_hex,
                                                            const config::ProviderConfig& config, Env env,
                                                            sandbox_connector::DeployWatch& watch);

}  // namespace vorn::backend_modal::deploy
