#pragma once
// The converging E2B deploy: one sandbox runs the agent's harness, and every
// deploy of the agent answers with it, also when deploys race and the
// control plane's list lags behind.
//
// Deploys converge by the kit's rule (Convergence): a deploy decides only
// on a list that shows its own sandbox and when every sandbox in it
// started (a lone one, or one shown without its time for the settling
// time, is ranked by id), ranks the sandboxes as every deploy does
// (earliest start first, then the id) and answers with the first once it
// has seen its harness run and the list has stood long enough for a
// racing deploy's sandbox to show, from a list read after its last kill
// and harness check; the later ones are killed then, its own among them.
// Finding none, it creates one, starts the harness in it and waits until
// it runs. A found sandbox whose harness does not run a call's time after
// it started (its creator was killed before it started it) is killed and
// replaced; a harness is started only in a sandbox the same deploy
// created. A deploy whose sandbox a racing deploy killed follows the
// sandbox that deploy kept, and makes a new one when none shows. A deploy
// kills only what it can prove is of no use to any deploy: a sandbox
// ranked after another, one without a harness, and on its own failure its
// own sandbox only when a list shows a better-ranked one; anything else it
// leaves to the deploys that converge on it. One deadline,
// `deploy_deadline_seconds` from the start, bounds the whole deploy with
// its clean-up.

#include <chrono>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-e2b/src/config.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

namespace vorn::backend_e2b::deploy {

using platform::time::Clock;

inline constexpr std::chrono::seconds kPollInterval{2};

struct Harness {
  std::string command;  // "vorn-acp"
  std::vector<std::string> args;
};

// The sandbox id, or the error text of the deploy. `watch` holds the
// deploy's deadline (`deploy_deadline_seconds` from its start) and its
// progress lines.
[[nodiscard]] vorn::Result<std::string, std::string> deploy(ControlPlane& control, DataPlane& data,
                                                            const std::string& pubkey_hex,
                                                            const config::ProviderConfig& config, const Env& env,
                                                            const Harness& harness,
                                                            sandbox_connector::DeployWatch& watch);

}  // namespace vorn::backend_e2b::deploy
