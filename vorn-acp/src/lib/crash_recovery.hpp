#pragma once
// Replacing agents that died or became unusable, without blocking the main
// loop, and at most so often per slot: each slot's circuit counts the
// crashes of the last minute and answers with a short jittered back-off, a
// 300-second pause (open) or one probe once the pause is over (half-open).
// A respawn task reports exactly one RespawnResult through its guard, even
// when it is cancelled or fails. (The relay link's replay of the events it
// dropped is another thing: relay/recovery.)

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/acp/client.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/pool/pool.hpp"

namespace vorn::acp {

struct HarnessState;

inline constexpr std::chrono::seconds kCrashWindow{60};
inline constexpr std::chrono::seconds kCircuitOpenFor{300};
inline constexpr std::size_t kCrashesToOpen = 3;

struct RespawnDecision {
  enum class Kind { Backoff, Open, Probe };
  Kind kind = Kind::Backoff;
  platform::async::Clock::duration delay{};  // Backoff

  bool operator==(const RespawnDecision&) const = default;
};

struct SlotCircuit {
  std::vector<platform::async::Clock::time_point> crashes;  // of the last 60 s, oldest first
  std::optional<platform::async::Clock::time_point> open_until;
  bool respawn_pending = false;

  RespawnDecision record_crash(platform::async::Clock::time_point now, const platform::time::Clock& wall);
  // Half-open: one crash short of opening again.
  void reset_half_open(platform::async::Clock::time_point now);
};

// 0.8 + 0.4 × (the wall clock's nanoseconds ÷ 10^9); 0.8 before 1970.
double crash_jitter(const platform::time::Clock& wall);

// What an agent is started with.
struct AgentLaunch {
  std::string command;
  std::vector<std::string> args;
  AcpClient::EnvPairs env;
  bool codex_network = false;
  AcpClientOptions options;
};

struct SpawnedAgent {
  AcpClient client;
  std::uint32_t protocol_generation = 1;
  std::string agent_name;
};

struct RespawnResult {
  std::size_t slot = 0;
  vorn::Result<SpawnedAgent, std::string> result;
};

using RespawnSender = platform::async::Sender<RespawnResult>;

// Hands one result to the main loop without waiting; a guard destroyed
// before it sent reports "respawn task panicked or was cancelled".
class RespawnGuard {
 public:
  RespawnGuard(RespawnSender tx, std::size_t slot) : tx_(std::move(tx)), slot_(slot) {}
  RespawnGuard(RespawnGuard&& other) noexcept;
  RespawnGuard& operator=(RespawnGuard&&) = delete;
  ~RespawnGuard();

  void send(vorn::Result<SpawnedAgent, std::string> result);

 private:
  RespawnSender tx_;
  std::size_t slot_ = 0;
  bool sent_ = false;
  bool live_ = true;
};

// 2 when "protocolVersion" is an unsigned integer of at least 2, else 1.
std::uint32_t protocol_generation_of(const OrderedJson& initialize_result);
// The trimmed, lower-cased "name" of "agentInfo" (else "serverInfo");
// "unknown" without one.
std::string normalized_agent_name(const OrderedJson& initialize_result);

[[nodiscard]] platform::async::awaitable<vorn::Result<SpawnedAgent, std::string>> spawn_and_init(
    asio::any_io_executor executor, AgentLaunch launch, std::optional<ObserverHandle> observer, std::size_t slot);

// The agent of a slot back from a respawn, with the configured model and
// effort and nothing learned yet.
OwnedAgent agent_from_respawn(SpawnedAgent spawned, std::size_t slot, const std::optional<std::string>& model,
                              const std::optional<std::string>& effort_level);

// After a failed turn: records the crash and starts the replacement; false
// (the agent destroyed, the slot left empty) while the circuit is open.
bool spawn_respawn_task(HarnessState& state, OwnedAgent agent);
void recover_panicked_agent(HarnessState& state, const platform::async::TaskFailure& failure);
// Collects the turn tasks that have ended; true when no agent is left and
// none is coming back.
bool drain_ready_join_results(HarnessState& state);
// Every slot circuit has room for the result of its one respawn.
bool all_agents_gone(const HarnessState& state);

// The main loop's side: takes the waiting respawn results, puts the new
// agents into their slots or re-opens the circuits, and reaps ended respawn
// tasks; true when an agent came back.
bool drain_respawn_results(HarnessState& state);
// One of them; true when its agent went back into its slot.
bool take_respawn_result(HarnessState& state, RespawnResult result);
// Starts a respawn for every empty, unused slot whose circuit allows it.
void refill_slots(HarnessState& state);

}  // namespace vorn::acp
