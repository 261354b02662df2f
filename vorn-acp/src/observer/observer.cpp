/*
 * Turns each emitted event into a numbered, timestamped frame, stores it in a bounded replay
 * buffer and broadcasts it to the subscribers. Snapshots read the buffer, while subscriptions
 * follow the broadcast. The context helpers prepare the ids that emit copies into a frame, and
 * to_json gives the frame its JSON form.
 */
#include "vorn-acp/src/observer/observer.hpp"

#include <atomic>

#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"

namespace vorn::acp {

using platform::json::Json;

// Copies of a handle share one Inner, so they number, buffer and broadcast as a single stream. The
// mutex guards only the buffer; next_seq is atomic, and sending happens outside the lock.
struct ObserverHandle::Inner {
  explicit Inner() : sender(platform::async::broadcast<ObserverEvent>(kCapacity)) {}
  platform::async::BroadcastSender<ObserverEvent> sender;
  mutable std::mutex mutex;
  std::deque<ObserverEvent> buffer;
  std::atomic<std::uint64_t> next_seq{1};
};

OrderedJson ObserverEvent::to_json() const {
  OrderedJson j = OrderedJson::object();
  // An absent id becomes JSON null, so its key is still present in the frame.
  auto opt = [](const auto& v) -> OrderedJson { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  j["seq"] = seq;
  j["timestamp"] = timestamp;
  j["kind"] = kind;
  j["agentIndex"] = opt(agent_index);
  j["channelId"] = opt(channel_id);
  j["sessionId"] = opt(session_id);
  j["turnId"] = opt(turn_id);
  if (started_at) j["startedAt"] = *started_at;
  j["payload"] = payload ? *payload : OrderedJson(nullptr);
  return j;
}

namespace {
std::optional<std::string> channel_text(std::optional<std::string_view> channel) {
  if (!channel) return std::nullopt;
  auto parsed = platform::uuid::Uuid::parse(*channel);
  return parsed ? parsed->to_string() : std::string(*channel);
}
// Copies the characters, because the context may outlive the text that the view points to.
std::optional<std::string> text(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
}  // namespace

ObserverContext context_for(std::optional<std::string_view> channel, std::optional<std::string_view> session_id,
                            std::optional<std::string_view> turn_id) {
  return ObserverContext{channel_text(channel), text(session_id), text(turn_id), std::nullopt};
}

ObserverContext context_for_turn(std::optional<std::string_view> channel, std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> turn_id, std::string_view started_at) {
  auto c = context_for(channel, session_id, turn_id);
  c.started_at = std::string(started_at);
  return c;
}

ObserverHandle ObserverHandle::in_process() { return ObserverHandle(std::make_shared<Inner>()); }

void ObserverHandle::emit(std::string_view kind, std::optional<std::uint64_t> agent_index,
                          const ObserverContext& context, OrderedJson payload) const {
  ObserverEvent e;
  e.seq = inner_->next_seq.fetch_add(1);
  e.timestamp = platform::time::format_rfc3339(platform::time::now(), platform::time::kAutoPlusZero);
  e.kind = std::string(kind);
  e.agent_index = agent_index;
  e.channel_id = context.channel_id;
  e.session_id = context.session_id;
  e.turn_id = context.turn_id;
  e.started_at = context.started_at;
  // Held behind a shared pointer to const, so copying the event for the buffer doesn't copy the
  // JSON tree, and no holder can change it for the others.
  e.payload = std::make_shared<const OrderedJson>(std::move(payload));
  {
    std::lock_guard lock(inner_->mutex);
    // Dropping the oldest frame first keeps the size within kCapacity: with frames 1 to 1000
    // buffered, emitting frame 1001 leaves 2 to 1001.
    if (inner_->buffer.size() >= kCapacity) inner_->buffer.pop_front();
    inner_->buffer.push_back(e);
  }
  // Sent after the buffer has the frame. A consumer that subscribes first and then takes a
  // snapshot may therefore see a frame twice, with the same seq, but has no gap between the two
  // unless the buffer has already dropped it.
  inner_->sender.send(std::move(e));
}

std::vector<ObserverEvent> ObserverHandle::snapshot() const {
  // The lock is held while the frames are copied out, so a concurrent emit can't change the deque
  // midway.
  std::lock_guard lock(inner_->mutex);
  return {inner_->buffer.begin(), inner_->buffer.end()};
}

platform::async::BroadcastReceiver<ObserverEvent> ObserverHandle::subscribe() const {
  return inner_->sender.subscribe();
}

void emit_runtime_lifecycle(const std::optional<ObserverHandle>& handle, std::string_view start_nonce,
                            std::string_view agent_pubkey, std::string_view relay_url, std::string_view phase,
                            std::optional<std::string_view> error) {
  if (!handle) return;
  // Declared in ascending key order, as every payload map is written.
  OrderedJson payload = OrderedJson::object();
  payload["error"] = error ? OrderedJson(std::string(*error)) : OrderedJson(nullptr);
  payload["lifecycle"] = phase;
  payload["pubkey"] = agent_pubkey;
  payload["relayUrl"] = relay_url;
  payload["startNonce"] = start_nonce;
  // With no agent index and an empty context, the frame's agentIndex, channelId, sessionId and
  // turnId are null and startedAt is left out.
  handle->emit("managed_agent_runtime_lifecycle", std::nullopt, ObserverContext{}, std::move(payload));
}

}  // namespace vorn::acp
