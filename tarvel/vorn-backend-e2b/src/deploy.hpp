#pragma once
// The converging E2B deploy: one sandbox runs the agent's harness, and every
// deploy of the agent answers with it, also when deploys race.
//
// A deploy that finds the agent's running sandboxes ranks them as every
// deploy does (earliest start first, then the id) and takes the first once
// its harness is seen running, killing the others then. Finding none, it
// creates one, starts the harness in it and waits until it runs, then lists
// again: when an earlier sandbox is there (a racing deploy's), it waits for
// that one's harness, kills its own and answers with that one. A sandbox
// another deploy may still be bringing up is waited for, never killed,
// until that deploy must have given up on it; one whose harness does not
// run after that, or whose envd access token cannot be had, is killed and
// replaced. A harness is started only in a sandbox the same deploy created,
// and a deploy whose sandbox a racing deploy killed follows the sandbox that
// deploy kept. One deadline, `deploy_deadline_seconds` from the start,
// bounds the whole deploy.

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

// Every running sandbox of the agent in the order all deploys rank them:
// one without a start time first, then one whose start time does not read
// as RFC 3339 (by its text), then by the instant it started; the id breaks
// ties.
void rank_sandboxes(std::vector<E2bSandbox>& found);

// The sandbox id, or the error text of the deploy. `watch` holds the
// deploy's deadline (`deploy_deadline_seconds` from its start) and its
// progress lines.
[[nodiscard]] vorn::Result<std::string, std::string> deploy(ControlPlane& control, DataPlane& data,
                                                            const std::string& pubkey_hex,
                                                            const config::ProviderConfig& config, const Env& env,
                                                            const Harness& harness,
                                                            sandbox_connector::DeployWatch& watch);

}  // namespace vorn::backend_e2b::deploy
