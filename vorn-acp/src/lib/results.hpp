#pragma once
// The end of every turn: its PromptResult becomes consequences. The turn
// record leaves the table and settles every event the turn carried (each
// delivered, with the batch, or back to the front of its channel's queue);
// the batch is requeued, re-delivered after a cancel, dead-lettered with a
// notice in the channel, or dropped for a channel the agent left; the agent
// goes back to its slot or is replaced under its slot's circuit.

#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/task_set.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

struct HarnessState;

inline constexpr std::chrono::seconds kFailureNoticeLimit{5};

// True when no agent is left and none is being respawned: the main loop
// shuts down.
bool handle_prompt_result(HarnessState& state, PromptResult result);

// Starts a task in `tasks` that posts `text` into the batch's channel, in
// the thread of its last event; nothing without a relay client.
void spawn_failure_notice(platform::async::TaskSet<void>& tasks, const std::optional<RelayHttp>& relay,
                          const FlushBatch& batch, std::string text);

// The notice texts.
std::string hard_cap_notice(std::uint64_t max_turn_duration);
std::string hard_cap_retries_notice(std::uint64_t max_turn_duration);
std::string retries_notice(std::string_view reason);
extern const std::string_view kModelNotFoundNotice;
extern const std::string_view kAuthenticationNotice;

}  // namespace vorn::acp
