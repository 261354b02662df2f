#pragma once
// Turn dispatch: ready batches of the event queue onto idle agents as turn
// tasks, the heartbeat turn, control signals to the turn running in a
// channel, and the MCP server list every new session offers the agent.
// Runs on the main loop's task between inputs and never waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/acp/wire.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

struct HarnessState;

// Every ready batch onto an idle agent, each as its own turn task; the
// (channel, thread tags) of each turn started, in order.
std::vector<std::pair<Uuid, ThreadTags>> dispatch_pending(HarnessState& state);
// At most one heartbeat turn at a time.
void dispatch_heartbeat(HarnessState& state);

// The mode field's text of a control signal: "Cancel", "SwitchModel { model_id: …, request_id: … }".
std::string control_signal_mode(const ControlSignal& signal);

// Hands the signal to the channel's running turn; false when no turn runs
// there or its one signal was already sent.
bool signal_in_flight_task(AgentPool& pool, const Uuid& channel, ControlSignal signal);

// Zero or one server: the configured MCP command with the relay URL, the
// agent key ("nsec") and, when the harness's environment has them, the
// owner attestation and display name.
std::vector<McpServer> build_mcp_servers(const config::Config& config);

}  // namespace vorn::acp
