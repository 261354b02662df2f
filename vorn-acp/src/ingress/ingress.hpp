#pragma once
// The road of an accepted channel event into its channel's queue, and what
// happens when its channel already has a turn running: nothing (queue
// mode); in steer mode, a place in the turn's prompt while the turn has not
// written it, else a native steer into the running prompt; or a cancel so
// that the turn's batch and the new event go out again together (interrupt
// modes); and the main loop's handling of a native steer's acknowledgement.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-acp/src/config/modes.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool/prompt_context.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

struct HarnessState;

// The text a native steer injects into the running prompt.
std::string steer_text(const Uuid& channel, const platform::nostr::Event& event, std::string_view label);

struct SteerAckEvent {
  std::string event_id;
  Uuid channel;
  std::optional<SteerAck> outcome;  // none: the acknowledgement closed unanswered
};

using SteerAckSender = platform::async::UnboundedSender<SteerAckEvent>;

struct QueuedNormalListenerEvent {
  std::string author;
  std::string event_id;
  platform::nostr::Event event;
  std::string label;
  Uuid channel;
  bool accepted = false;
  QueueClock::time_point received_at{};
  // The event the queue's cap dropped to take this one (its id in lower case).
  std::optional<std::string> displaced;

  // Queues the "👀" reaction of an accepted event in the context's ledger
  // of additions, which sends it when its turn comes, and takes back the
  // one of the event it displaced; nothing without a relay.
  void mark_seen(const asio::any_io_executor& executor, const std::shared_ptr<const PromptContext>& context) const;
  // A native steer's acknowledgement is waited for by a task in `tasks`.
  void steer_or_interrupt(platform::async::TaskSet<void>& tasks, config::MultipleEventHandling mode,
                          const std::optional<std::string>& owner_hex, AgentPool& pool, EventQueue& queue,
                          const SteerAckSender& acks) &&;
};

struct NormalListenerIngress {
  platform::nostr::Event event;
  Uuid channel;
  std::string author;  // effective author, 64 lowercase hex
  std::string label;   // the rule's prompt tag, else its name

  QueuedNormalListenerEvent push(EventQueue& queue, QueueClock::time_point now) &&;
};

// The main loop's steer-acknowledgement branch (before its dispatch).
void handle_steer_ack(HarnessState& state, SteerAckEvent ack);

}  // namespace vorn::acp
