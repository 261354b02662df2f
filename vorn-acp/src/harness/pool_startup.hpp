#pragma once
// Starting the agents of the pool one after another, each with its ACP
// handshake under a time limit; a failed agent costs only its slot. The
// same routine serves the eager start and every wake of a lazy pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/client.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/relay/command.hpp"

namespace vorn::acp::harness {

using ShutdownWatch = platform::async::WatchReceiver<relay::ShutdownCause>;

struct PoolStartup {
  std::string agent_command;
  std::vector<std::string> agent_args;
  AcpClient::EnvPairs agent_env;
  bool codex_network = false;
  std::optional<std::string> model;
  std::optional<std::string> effort_level;
  std::optional<ObserverHandle> observer;
  std::uint32_t agents = 1;
  // The handshake's limit; tests shorten it.
  std::chrono::milliseconds initialize_limit{std::chrono::seconds(60)};
  AcpClientOptions client_options;

  // `supervisor`, when there is one, starts the agents.
  static PoolStartup from_config(const config::Config& config, std::optional<ObserverHandle> observer,
                                 std::shared_ptr<platform::process::Supervisor> supervisor = nullptr);
  // What a respawn starts one agent of this plan with.
  AgentLaunch launch() const;
};

// Every slot tried in order; an error when none came up, or when `shutdown`
// changed while a handshake was waiting (the agents started so far are shut
// down then).
[[nodiscard]] platform::async::awaitable<vorn::Result<AgentPool, std::string>> initialize_agent_pool(
    PoolStartup plan, std::optional<ShutdownWatch> shutdown);

// Aborts the pool's turns, then shuts down every agent it holds: those in
// results already waiting and those idle in slots.
platform::async::awaitable<void> shutdown_agent_pool(AgentPool& pool);

// What a wake task sends: its attempt with the woken pool or the failure.
struct WakeResult {
  std::uint32_t attempt = 0;
  vorn::Result<AgentPool, std::string> pool;
};

// The wake task: the pool start, then its result on `results`; a pool the
// loop is no longer there to take is shut down.
platform::async::awaitable<void> wake_pool(PoolStartup plan, platform::async::Sender<WakeResult> results,
                                           ShutdownWatch shutdown, std::uint32_t attempt);

}  // namespace vorn::acp::harness
