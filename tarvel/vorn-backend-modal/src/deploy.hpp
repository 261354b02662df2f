#pragma once
// The converging Modal deploy: exactly one live sandbox runs the agent's
// harness, and every deploy of the agent answers with it, also when deploys
// race and the sidecar's list lags behind or gives its own order.
//
// Deploys converge by the connector kit's rule (Convergence), as the E2B
// connector's do: a deploy decides only on a list that shows its own
// sandbox (unless it is known ended) and when every live one was made (by
// id when the list does not say), ranks the live ones as every deploy does
// (when made, then id), awaits the first and answers with it once it runs
// and the list has stood long enough for a racing deploy's sandbox to
// show, from a list read after its last terminate and wait, terminating
// the later ones (its own among them: each would run a second harness
// under one key). Finding none, it clears the exited ones, creates one and
// awaits it. A deploy whose create failed, whose sandbox was ended from
// outside (a racing deploy's terminate ends it with 137) or whose
// sandbox's state it cannot read while no list shows it follows a live
// sandbox that another deploy made; with none, it makes a new one, unless
// its sandbox exited by itself while it started (the image's fault, which
// is the answer). It terminates its own on a failure only when a list
// shows a better-ranked one. One deadline of 600 s from the start bounds
// the whole deploy.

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
