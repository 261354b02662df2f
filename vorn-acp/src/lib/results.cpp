/*
 * Carries a finished turn through to its consequences: handle_prompt_result takes the turn's
 * record out of the pool, lets it rewrite the batch the turn reported, decides that batch's fate,
 * ends the turn in the queue and lastly deals with the agent. Deciding the batch yields a short
 * text that travels on into the agent step, where it completes the error frame of a hard-cap
 * timeout. The order matters: events must be back in the queue before the channel is marked
 * complete, and the agent's stale sessions must go before it can reach its slot. Channel notices
 * run as background tasks, so a slow relay does not hold up this path.
 */
#include "vorn-acp/src/lib/results.hpp"

#include <unistd.h>

#include "platform/async/timeout.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/log/log.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;

namespace {

constexpr std::string_view kResultsLogTarget = "vorn_acp::results";
// The code alone does not decide: settle_batch also wants "model not found" in the text. Code
// -32002 with the text "something else" takes the ordinary requeue.
constexpr std::int64_t kModelNotFoundCode = -32002;

using Timeout = TurnOutcome::Timeout;
using Kind = TurnOutcome::Kind;

// Picks the errors after which settle_agent replaces the process. An error of another kind, such
// as one the agent itself answered with, leaves the agent in use.
bool is_transport(const AcpError& e) {
  return e.kind == AcpError::Kind::Io || e.kind == AcpError::Kind::RequestTimeout ||
         e.kind == AcpError::Kind::WriteTimeout || e.kind == AcpError::Kind::Protocol;
}

// Gives the words that retries_notice puts in its parentheses. Hard-cap timeouts have texts of
// their own and cancelled turns are requeued on another path, so neither asks here; the default
// serves, for example, a success that still carried a batch.
std::string retry_reason(const TurnOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Error:
      return outcome.error.message();
    case Kind::Exited:
      return "the agent process exited";
    case Kind::TimedOut:
      return "the turn timed out";
    default:
      return "repeated failures";
  }
}

// An absent id and one that does not decode to exactly 32 bytes (64 hex digits) both give nullopt,
// so a malformed thread tag costs the notice its threading and not its delivery.
std::optional<sdk::builders::EventId> event_id(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  auto bytes = platform::encoding::hex_decode_fixed<32>(*hex);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Takes its parameters by value because the task outlives the call that started it: the batch and
// the state's relay may have changed by the time it resumes. A failure to build, sign or submit
// ends in a warning and is not retried.
async::awaitable<void> post_notice(RelayHttp relay, Uuid channel, ThreadTags thread, std::string text) {
  const std::string channel_text = channel.to_string();
  // The reference captures stay valid across the co_await below, since the locals they name live
  // in the coroutine's own frame.
  auto warn = [&](const std::string& message) { log::warn(kResultsLogTarget, message, {{"channel", channel_text}}); };
  std::optional<sdk::builders::ThreadRef> ref;
  // No usable root means a post outside any thread. A root without a usable parent makes the root
  // the reply target as well.
  if (auto root = event_id(thread.root)) {
    auto reply = event_id(thread.parent);
    ref = sdk::builders::ThreadRef{*root, reply ? *reply : *root};
  }
  auto built = sdk::builders::build_message(channel, text, ref, {}, false, {}, {});
  if (!built) {
    warn("failure notice: build failed: " + built.error().message());
    co_return;
  }
  auto event = platform::nostr::sign(*built, relay.keys, relay.wall->now_unix());
  if (!event) {
    warn("failure notice: sign failed: " + event.error().message());
    co_return;
  }
  // The answer has two layers: the outer one is empty when the limit ran out, the inner one holds
  // the submission's own error. The outer must be tested before the inner is touched.
  auto answer = co_await async::with_timeout(*relay.clock, relay.submit_event(*event), kFailureNoticeLimit);
  if (!answer) {
    warn("failure notice timed out");
  } else if (!*answer) {
    warn("failure notice failed: " + answer->error().message());
  } else if (auto accepted = submission_accepted(**answer); !accepted) {
    // A refusal is a failure, never taken for a posted notice.
    warn("failure notice failed: " + accepted.error());
  }
}

}  // namespace

const std::string_view kModelNotFoundNotice =
    "⚠️ I couldn't process the last request: the configured model wasn't found at the provider's endpoint. Open "
    "agent settings, select a different model from the dropdown, and save your changes. Restart the agent to apply "
    "the new configuration, then re-send your request.";
const std::string_view kAuthenticationNotice =
    "⚠️ I couldn't process the last request: authentication failed. Please re-authenticate the CLI (e.g. run "
    "`claude /login` or `codex login`) and then re-send.";

// For a batch given up at its first hard-cap timeout, hence no mention of retries. With 600 the
// text contains "(600s)".
std::string hard_cap_notice(std::uint64_t max_turn_duration) {
  return "⚠️ I couldn't process the last request (the turn exceeded the maximum duration (" +
         std::to_string(max_turn_duration) + "s)). Please re-send if it's still needed.";
}

std::string hard_cap_retries_notice(std::uint64_t max_turn_duration) {
  return "⚠️ I couldn't process the last request after multiple retries (the turn exceeded the maximum duration (" +
         std::to_string(max_turn_duration) + "s)). Please re-send if it's still needed.";
}

std::string retries_notice(std::string_view reason) {
  return "⚠️ I couldn't process the last request after multiple retries (" + std::string(reason) +
         "). Please re-send if it's still needed.";
}

void spawn_failure_notice(async::TaskSet<void>& tasks, const std::optional<RelayHttp>& relay, const FlushBatch& batch,
                          std::string text) {
  // The thread tags are read here and not in the task, because the batch is only a reference and
  // may be gone once the task runs. An empty batch leaves the tags at their defaults.
  if (!relay) return;
  ThreadTags thread;
  if (!batch.events.empty()) thread = parse_thread_tags(batch.events.back().event);
  (void)tasks.spawn_background(post_notice(*relay, batch.channel_id, std::move(thread), std::move(text)));
}

namespace {

// The turn record of the agent's slot, taken out of the pool: the record
// of every event the turn carried.
std::shared_ptr<CarriedEvents> take_turn_record(AgentPool& pool, std::size_t slot) {
  // Stays null when the slot has no entry, or when its entry holds no record;
  // settle_carried_events accepts that.
  std::shared_ptr<CarriedEvents> carried;
  bool found = false;
  // Removes every entry of the slot, not just the first. Only the skipping branch advances the
  // iterator, since erase already returns the next one.
  for (auto it = pool.in_flight.begin(); it != pool.in_flight.end();) {
    if (it->second.slot != slot) {
      ++it;
      continue;
    }
    // A separate flag marks the first match, because its record may itself be null and a null must
    // not let a later entry supply one.
    if (!found) carried = std::move(it->second.carried);
    found = true;
    it = pool.in_flight.erase(it);
  }
  return carried;
}

// Every event a channel turn carried, from its record alone. Delivered:
// the prompt that carried it, or into which its steer was injected, was
// finished. The prompt's undelivered events (its batch, the follow-ups it
// took, the steers injected into it) share the fate the turn gives its
// batch: they go back with it, or are given up with it (the owner's
// cancel, drop dedup mode). Every other one never reached the prompt (a
// follow-up held for a prompt never written, a steer refused or never
// answered): it goes back with the batch when the batch goes back, else to
// the front of the channel's queue; either way in publish order, ahead of
// everything newer. Settled before the batch and before the channel's next
// dispatch; nothing goes back to a channel the agent left.
void settle_carried_events(HarnessState& state, PromptResult& result, CarriedEvents* carried) {
  // Without a record the reported batch stays as it is and settle_batch judges it unchanged.
  if (carried == nullptr) return;
  const Uuid channel = carried->channel();
  auto settled = carried->settle();
  FlushBatch& prompt = settled.with_prompt;
  // The record, not the reported batch, says which events are undelivered. Only the two event
  // lists are replaced, so the batch keeps its other fields, such as the steer_framing that
  // settle_batch reads.
  if (result.batch) {
    auto& events = prompt.events;
    for (auto& e : settled.back) events.push_back(BatchEvent::from(std::move(e)));
    // The sort is stable, so where published_before ranks neither of two events first, the
    // prompt's own stay ahead of those appended from settled.back.
    std::stable_sort(events.begin(), events.end(), published_before<BatchEvent>);
    result.batch->events = std::move(events);
    result.batch->cancelled_events = std::move(prompt.cancelled_events);
    // Leaving here keeps the events of settled.back from returning twice, as they now travel
    // inside the batch.
    return;
  }
  if (!prompt.events.empty() || !prompt.cancelled_events.empty()) {
    log::info(kResultsLogTarget, "the turn gives its undelivered events up",
              {{"channel_id", channel.to_string()}, {"events", prompt.events.size() + prompt.cancelled_events.size()}});
  }
  // The removed-channel test is needed here only for turns without a batch; for the others
  // settle_batch makes it.
  if (settled.back.empty() || state.removed_channels.contains(channel)) return;
  log::info(kResultsLogTarget, "events that never reached the prompt go back to the front of their channel's queue",
            {{"channel_id", channel.to_string()}, {"events", settled.back.size()}});
  state.queue->put_back(channel, std::move(settled.back));
}

// The batch of a turn that ended: dropped, requeued or dead-lettered by how
// it ended; the text that the turn's error frame adds about it.
std::optional<std::string> settle_batch(HarnessState& state, const TurnOutcome& outcome, FlushBatch batch) {
  EventQueue& queue = *state.queue;
  const std::uint64_t max_turn = state.config->max_turn_duration;
  std::optional<std::string> suffix;
  const Uuid channel = batch.channel_id;
  const std::string channel_text = channel.to_string();
  // Counted up front because later branches move the batch away, and a log line after that would
  // find no reliable count.
  const std::size_t events = batch.events.size();
  auto batch_log = [&](log::Level level, const std::string& message) {
    log::emit(level, kResultsLogTarget, message, {{"channel_id", channel_text}, {"events", events}});
  };
  // Reads the batch by reference, so it may be used only in branches that have not moved it. After
  // a requeue the notice must be built from the batch that requeue handed back.
  auto note = [&](std::string text) { spawn_failure_notice(state.background, state.relay, batch, std::move(text)); };
  const bool agent_error = outcome.kind == Kind::Error && outcome.error.kind == AcpError::Kind::Agent;
  // Tested before all outcomes, so a channel the agent left gets neither a requeue nor a notice,
  // whatever ended the turn.
  if (state.removed_channels.contains(channel)) {
    batch_log(log::Level::debug, "dropping failed batch for removed channel");
    suffix = " — batch dropped (channel removed)";
  } else if (outcome.kind == Kind::Cancelled && outcome.before_prompt) {
    // The agent never saw these events: they wait where they were, and go
    // out as new ones with whatever arrived since.
    queue.requeue_preserve_timestamps(std::move(batch));
  } else if (outcome.kind == Kind::Cancelled || outcome.kind == Kind::CancelDrainTimeout) {
    // Read before the call, because the batch is moved in the same argument list. A batch without
    // an explicit choice counts as a steer.
    const bool steer = batch.steer_framing.value_or(true);
    queue.requeue_as_cancelled(std::move(batch), steer);
  } else if (outcome.kind == Kind::TimedOut && outcome.timeout == Timeout::HardNotRecentlyActive) {
    // This batch is not offered to requeue at all: one such timeout is enough to give it up,
    // however much of its retry budget remains.
    batch_log(log::Level::error, "dead-lettering batch after hard-cap timeout (no recent activity) — discarding " +
                                     std::to_string(events) + " events");
    note(hard_cap_notice(max_turn));
    suffix = " — dead-lettered (no recent activity)";
  } else if (outcome.kind == Kind::TimedOut && outcome.timeout == Timeout::HardRecentlyActive) {
    batch_log(log::Level::warn, "hard-cap timeout with recent activity — requeueing for retry");
    // An empty return means the queue kept the batch for a retry; a returned batch has used up its
    // budget and is now ours to report.
    if (auto dead = queue.requeue(std::move(batch))) {
      spawn_failure_notice(state.background, state.relay, *dead, hard_cap_retries_notice(max_turn));
      suffix = " — dead-lettered (retry budget exhausted)";
    } else {
      suffix = " — requeued for retry (recently active)";
    }
  } else if (agent_error && outcome.error.code == kModelNotFoundCode &&
             outcome.error.text.find("model not found") != std::string::npos) {
    // Reached only when code and text both match. Retrying cannot help until the configured model
    // changes, so the batch uses no retries.
    batch_log(log::Level::warn, "dead-lettering batch immediately — model not found");
    note(std::string(kModelNotFoundNotice));
  } else if (agent_error && (outcome.error.text.find("Re-authenticate") != std::string::npos ||
                             outcome.error.text.find("API Error: 401") != std::string::npos)) {
    // The texts are matched as case-sensitive substrings and under any code: "please
    // Re-authenticate" ends here, "please re-authenticate" is retried.
    batch_log(log::Level::warn, "dead-lettering batch immediately — non-retryable auth error");
    note(std::string(kAuthenticationNotice));
  } else if (auto dead = queue.requeue(std::move(batch))) {
    spawn_failure_notice(state.background, state.relay, *dead, retries_notice(retry_reason(outcome)));
  }
  // Set only for a removed channel and the two hard-cap timeouts; the other paths return nullopt.
  return suffix;
}

// The agent of a turn that ended: back into its slot, or replaced; true
// when no agent is left.
bool settle_agent(HarnessState& state, PromptResult& result, const std::optional<std::string>& suffix) {
  AgentPool& pool = *state.pool;
  OwnedAgent& agent = result.agent;
  const std::size_t slot = agent.index;
  const TurnOutcome& outcome = result.outcome;
  const std::uint64_t max_turn = state.config->max_turn_duration;
  const std::string label(outcome.label());
  // The label, slot and model are copied out because the agent is moved away before this function
  // ends.
  const std::string configured = agent.model.value_or("<none>");
  // The id of the harness's own process, not that of the agent.
  const auto pid = static_cast<std::int64_t>(::getpid());
  auto frame = [&](std::string_view kind, OrderedJson payload) {
    // Without an observer no frame is built. A heartbeat's turn has no channel, so its frames
    // carry none.
    if (!state.observer) return;
    const std::optional<std::string> channel =
        result.source.channel ? std::optional(result.source.channel->to_string()) : std::nullopt;
    state.observer->emit(kind, slot, context_for(channel, std::nullopt, result.turn_id), std::move(payload));
  };
  auto turn_error = [&](std::string text) {
    OrderedJson payload = OrderedJson::object();
    payload["outcome"] = label;
    payload["error"] = std::move(text);
    if (outcome.kind == Kind::Error && outcome.error.kind == AcpError::Kind::Agent)
      payload["code"] = outcome.error.code;
    frame("turn_error", std::move(payload));
  };
  // Moves the agent out, so it has to be the last use of it. True comes back only if no respawn
  // was started and no agent is left; a started respawn counts as an agent still to come.
  auto respawn = [&] {
    if (spawn_respawn_task(state, std::move(agent))) return false;
    if (!all_agents_gone(state)) return false;
    log::error(kResultsLogTarget, "all agents dead — exiting");
    return true;
  };

  switch (outcome.kind) {
    case Kind::Success:
      log::debug(kResultsLogTarget, "agent_returned", {{"agent", slot}, {"outcome", label}});
      // Hitting the request limit is still a success and keeps the agent, but it is the one
      // success that emits a frame.
      if (outcome.stop_reason == StopReason::MaxTurnRequests) {
        OrderedJson payload = OrderedJson::object();
        payload["outcome"] = "ok";
        payload["stop_reason"] = "max_turn_requests";
        frame("turn_limit", std::move(payload));
      }
      pool.return_agent(std::move(agent));
      return false;
    case Kind::Error: {
      const std::string error = outcome.error.message();
      const log::Fields fields{
          {"agent", slot}, {"outcome", label}, {"configured_model", configured}, {"pid", pid}, {"error", error}};
      // The frame goes out before the transport test, so observers see the error whether or not
      // the process is replaced.
      turn_error(error);
      if (is_transport(outcome.error)) {
        log::warn(kResultsLogTarget, "transport/protocol error — respawning agent", fields);
        return respawn();
      }
      log::warn(kResultsLogTarget, "agent_returned (application error — pipe intact)", fields);
      pool.return_agent(std::move(agent));
      return false;
    }
    case Kind::Exited:
    case Kind::TimedOut: {
      log::warn(kResultsLogTarget, "agent_returned — respawning",
                {{"agent", slot}, {"outcome", label}, {"configured_model", configured}, {"pid", pid}});
      if (outcome.kind == Kind::Exited) {
        turn_error("Agent process exited unexpectedly");
      } else if (outcome.timeout == Timeout::Idle) {
        turn_error("Agent session timed out due to inactivity");
      } else {
        // With a batch this may end in " — dead-lettered (no recent activity)"; a heartbeat has no
        // batch, so the fallback in parentheses appears.
        turn_error("Agent turn exceeded the maximum duration (" + std::to_string(max_turn) + "s)" +
                   suffix.value_or(" (no batch to retry)"));
      }
      return respawn();
    }
    case Kind::Cancelled:
      log::debug(kResultsLogTarget, "agent_returned (cancelled)",
                 {{"agent", slot}, {"outcome", label}, {"configured_model", configured}, {"pid", pid}});
      // The agent stopped as asked and can take the next turn. A cancel emits no error frame,
      // unlike the drain timeout below.
      pool.return_agent(std::move(agent));
      return false;
    case Kind::CancelDrainTimeout: {
      const std::string grace = platform::time::format_duration(outcome.grace);
      log::warn(
          kResultsLogTarget, "agent_returned — respawning (cancel-drain timeout)",
          {{"agent", slot}, {"outcome", label}, {"configured_model", configured}, {"pid", pid}, {"grace", grace}});
      turn_error("Agent did not stop within " + grace + " after cancellation; the agent process is being replaced.");
      return respawn();
    }
  }
  return false;
}

}  // namespace

bool handle_prompt_result(HarnessState& state, PromptResult result) {
  OwnedAgent& agent = result.agent;
  // Done first, so that none of the later steps, nor the next claim of this slot, meets the old
  // entry.
  const auto carried = take_turn_record(*state.pool, agent.index);
  // Must run while result.batch is still in place, because it may replace the events inside it.
  settle_carried_events(state, result, carried.get());

  // 3. The batch.
  std::optional<std::string> suffix;
  if (result.batch) {
    FlushBatch batch = std::move(*result.batch);
    // A moved-from optional still counts as filled; the reset makes the result truthfully
    // batchless for what follows.
    result.batch.reset();
    suffix = settle_batch(state, result.outcome, std::move(batch));
  }

  // 4. The end of the turn in the queue.
  if (result.source.channel) {
    // Only now may the channel be dispatched again: its requeued events are already in place ahead
    // of anything newer.
    state.queue->mark_complete(*result.source.channel);
  } else {
    state.heartbeat_in_flight = false;
  }

  // 5. Channels the agent left while it was out in the turn.
  for (const auto& removed : state.removed_channels) agent.sessions.invalidate_channel(removed);

  // 6. The agent.
  return settle_agent(state, result, suffix);
}

}  // namespace vorn::acp
