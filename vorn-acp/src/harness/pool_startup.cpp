/*
 * Starts the configured number of agents one after the other, takes each through its handshake and
 * gathers those that answered into a pool. A plan built from the configuration carries what every
 * spawn needs. An agent that fails to spawn or to initialize only leaves its slot empty, while a
 * shutdown during a handshake ends the whole start and closes the agents already up. A start with
 * no agent left is an error. The same code takes a pool down again, and can run the start as a
 * task that sends its outcome to a channel.
 */
#include "vorn-acp/src/harness/pool_startup.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"

namespace vorn::acp::harness {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
using json::OrderedJson;

namespace {
constexpr std::string_view kPoolStartupLogTarget = "vorn_acp";

// The agent's name for the log, taken from agentInfo or, only when that key is absent, from
// serverInfo. An agentInfo that is present but malformed gives nullopt without a look at
// serverInfo.
std::optional<std::string> info_name(const OrderedJson& initialize) {
  if (!initialize.is_object()) return std::nullopt;
  const OrderedJson* info = nullptr;
  if (auto it = initialize.find("agentInfo"); it != initialize.end()) {
    info = &*it;
  } else if (auto jt = initialize.find("serverInfo"); jt != initialize.end()) {
    info = &*jt;
  }
  if (!info || !info->is_object()) return std::nullopt;
  auto n = info->find("name");
  if (n == info->end() || !n->is_string()) return std::nullopt;
  return n->get<std::string>();
}

// Takes over the client but only reads the handshake's answer. The slot number becomes the agent's
// index, which ties it to its place in the pool.
OwnedAgent owned(AcpClient client, const OrderedJson& init, const PoolStartup& plan, std::size_t slot) {
  OwnedAgent agent{std::move(client)};
  agent.agent_name = normalized_agent_name(init);
  agent.index = slot;
  agent.protocol_generation = protocol_generation_of(init);
  agent.model = plan.model;
  agent.effort_level = plan.effort_level;
  return agent;
}

}  // namespace

// Of the client options only the supervisor is set here; the clock and the other options, like the
// handshake's limit, keep the defaults of PoolStartup.
PoolStartup PoolStartup::from_config(const config::Config& config, std::optional<ObserverHandle> observer,
                                     std::shared_ptr<platform::process::Supervisor> supervisor) {
  PoolStartup p;
  p.client_options.supervisor = std::move(supervisor);
  p.agent_command = config.agent_command;
  p.agent_args = config.agent_args;
  for (const auto& [name, value] : config.agent_env) p.agent_env.emplace_back(name, value);
  p.codex_network = config.codex_network_access;
  p.model = config.model;
  p.effort_level = config.effort_level;
  p.observer = std::move(observer);
  p.agents = config.agents;
  return p;
}

AgentLaunch PoolStartup::launch() const {
  return AgentLaunch{agent_command, agent_args, agent_env, codex_network, client_options};
}

namespace {

// The handshake of one started agent; nullopt when the shutdown cause
// changed first.
async::awaitable<std::optional<vorn::Result<OrderedJson, std::string>>> handshake(AcpClient& client,
                                                                                  const PoolStartup& plan,
                                                                                  std::optional<ShutdownWatch>& stop,
                                                                                  std::size_t slot) {
  // The deadline and the later check against it must read the same clock, so a clock given in the
  // plan replaces the steady one for both.
  auto& clock = plan.client_options.clock ? *plan.client_options.clock : async::steady_clock();
  const auto deadline = clock.now() + plan.initialize_limit;
  // The order of the branches gives the index switched on below: 0 the answer, 1 the deadline, 2
  // the shutdown. Without a watch the third is switched off, and only the first two can end the
  // wait.
  auto r = co_await async::select(client.initialize(), async::deadline(clock, deadline),
                                  async::when(stop.has_value(), async::values(async::recv(stop))));
  const auto timed_out = [&] {
    log::error(kPoolStartupLogTarget,
               "agent timed out during init (" + platform::time::format_duration(plan.initialize_limit) + ")",
               {{"agent", slot}});
    return vorn::Result<OrderedJson, std::string>(std::unexpected(std::string("agent timed out during init")));
  };
  switch (r.index()) {
    case 0: {
      auto init = std::move(std::get<0>(r));
      if (!init) {
        // The client's own limit on the request ends at nearly the same
        // instant as this one: once this deadline has passed, it is what
        // ended the wait.
        if (clock.now() >= deadline) co_return timed_out();
        log::error(kPoolStartupLogTarget, "agent initialize failed: " + init.error().message(), {{"agent", slot}});
        co_return vorn::Result<OrderedJson, std::string>(std::unexpected(init.error().message()));
      }
      co_return vorn::Result<OrderedJson, std::string>(std::move(*init));
    }
    case 1:
      co_return timed_out();
    default:
      // The outer nullopt means shutdown and ends the pool's start; an error inside the result
      // means that this agent alone failed.
      co_return std::nullopt;
  }
}

// Must run before the client is moved into its slot, since it still asks the client whether
// steering is supported.
void log_initialized(const OrderedJson& init, const AcpClient& client, const PoolStartup& plan, std::size_t slot) {
  log::info(kPoolStartupLogTarget, "agent initialized: " + json::dump(init), {{"agent", slot}});
  log::info(kPoolStartupLogTarget, "agent initialized",
            {{"agent", slot},
             {"name", info_name(init).value_or("unknown")},
             {"steering_supported", client.steering_supported()}});
  if (plan.observer) {
    OrderedJson payload = OrderedJson::object();
    payload["agentIndex"] = slot;
    payload["initializeResult"] = init;
    plan.observer->emit("agent_initialized", slot, ObserverContext{}, std::move(payload));
  }
}

// Closes the agents one at a time and empties each slot afterwards, so a second pass finds nothing
// left to close. Slots that were never filled are skipped.
async::awaitable<void> shutdown_slots(AgentPool::Slots& slots) {
  for (auto& slot : slots) {
    if (!slot) continue;
    co_await slot->client.shutdown();
    slot.reset();
  }
}

}  // namespace

// The plan and the watch are taken by value because they must outlive every suspension of this
// coroutine; the handshakes borrow them by reference.
async::awaitable<vorn::Result<AgentPool, std::string>> initialize_agent_pool(PoolStartup plan,
                                                                             std::optional<ShutdownWatch> shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  // One empty slot per configured agent. A failed agent leaves a gap rather than moving the later
  // ones up: if agent 1 of 3 fails, slots 0 and 2 are filled and the indexes still match.
  AgentPool::Slots slots(plan.agents);
  std::size_t filled = 0;
  for (std::size_t i = 0; i < plan.agents; ++i) {
    auto client = co_await AcpClient::spawn(ex, plan.agent_command, plan.agent_args, plan.agent_env, plan.codex_network,
                                            plan.client_options);
    if (!client) {
      log::error(kPoolStartupLogTarget, "agent failed to spawn: " + client.error().message(), {{"agent", i}});
      continue;
    }
    // Set ahead of the handshake, so the observer is in place when the initialize request goes
    // out.
    client->set_observer(plan.observer, i);
    auto init = co_await handshake(*client, plan, shutdown, i);
    // The current client is not in a slot yet, so shutdown_slots would miss it and it is closed on
    // its own first.
    if (!init) {
      co_await client->shutdown();
      co_await shutdown_slots(slots);
      co_return std::unexpected(std::string("pool initialization cancelled by shutdown"));
    }
    // Here the handshake ended, but with an error or a timeout: the client is closed and the next
    // slot gets its turn.
    if (!*init) {
      co_await client->shutdown();
      continue;
    }
    log_initialized(**init, *client, plan, i);
    slots[i].emplace(owned(std::move(*client), **init, plan, i));
    ++filled;
  }
  // Nothing needs closing on this path, as every failed client was closed in the loop. A plan for
  // 0 agents ends here too, since the loop never ran.
  if (filled == 0) {
    co_return std::unexpected("all " + std::to_string(plan.agents) + " agents failed to start — cannot continue");
  }
  if (filled < plan.agents) {
    log::warn(kPoolStartupLogTarget, "started " + std::to_string(filled) + "/" + std::to_string(plan.agents) +
                                         " agents — continuing with reduced pool");
  }
  log::info(kPoolStartupLogTarget, "agent_pool_ready agents=" + std::to_string(filled));
  co_return AgentPool::from_slots(ex, std::move(slots));
}

// The order matters: the tasks end first, so that they add no more results, then the agents held
// by finished results are closed, and last those resting in their slots.
async::awaitable<void> shutdown_agent_pool(AgentPool& pool) {
  co_await pool.tasks.shutdown();
  for (;;) {
    // Takes only what is already queued and does not wait, so the loop ends once the queue is
    // empty.
    auto result = pool.result_rx_try_recv();
    if (!result) break;
    co_await result->agent.client.shutdown();
  }
  co_await shutdown_slots(pool.slots);
}

// Sends the outcome whether the start succeeded or failed, with the attempt number passed through
// unchanged so that the receiver can tell which attempt it belongs to.
async::awaitable<void> wake_pool(PoolStartup plan, async::Sender<WakeResult> results, ShutdownWatch shutdown,
                                 std::uint32_t attempt) {
  auto pool = co_await initialize_agent_pool(std::move(plan), std::move(shutdown));
  auto sent = co_await results.send(WakeResult{attempt, std::move(pool)});
  // A failed send hands the value back. If it holds a pool, nobody else owns those agents, so they
  // are closed here; a failed start has none to close.
  if (!sent && sent.error().value.pool) co_await shutdown_agent_pool(*sent.error().value.pool);
}

}  // namespace vorn::acp::harness
