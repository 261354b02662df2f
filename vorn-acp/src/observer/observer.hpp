#pragma once
// The observer stream: the harness's structured record of what it and its
// agents do, for the agent's owner. Every frame gets a sequence number and a
// time; the latest 1000 stay in a replay buffer, and every frame is fanned
// out to the broadcast receivers (the relay observer publisher). Emitting
// never fails and never waits for a consumer. The stream exists only with
// the relay observer on; without it emitters hold no handle.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/json/json_fwd.hpp"

namespace vorn::acp {

using platform::json::OrderedJson;

struct ObserverEvent {
  std::uint64_t seq = 0;
  std::string timestamp;  // RFC 3339 UTC, shortest exact fraction, "+00:00"
  std::string kind;
  std::optional<std::uint64_t> agent_index;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;       // key left out when absent
  std::shared_ptr<const OrderedJson> payload;  // shared between the buffer and the receivers

  // Keys in this order: "seq", "timestamp", "kind", "agentIndex",
  // "channelId", "sessionId", "turnId", ["startedAt"], "payload".
  OrderedJson to_json() const;
};

// What an emitter attaches to its frames besides the agent index.
struct ObserverContext {
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;

  bool operator==(const ObserverContext&) const = default;
};

// `channel` is a channel UUID in any accepted form; it is written as 36
// lowercase characters with hyphens (an unparsable text is kept as given).
ObserverContext context_for(std::optional<std::string_view> channel, std::optional<std::string_view> session_id,
                            std::optional<std::string_view> turn_id);
ObserverContext context_for_turn(std::optional<std::string_view> channel, std::optional<std::string_view> session_id,
                                 std::optional<std::string_view> turn_id, std::string_view started_at);

class ObserverHandle {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // An empty replay buffer and a broadcast queue without receivers.
  static ObserverHandle in_process();

  void emit(std::string_view kind, std::optional<std::uint64_t> agent_index, const ObserverContext& context,
            OrderedJson payload) const;
  // The buffered frames, oldest first.
  std::vector<ObserverEvent> snapshot() const;
  // Every frame emitted from now on; a receiver more than 1000 frames behind
  // loses the oldest.
  platform::async::BroadcastReceiver<ObserverEvent> subscribe() const;

 private:
  struct Inner;
  explicit ObserverHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// "managed_agent_runtime_lifecycle" with {"error","lifecycle","pubkey",
// "relayUrl","startNonce"}; nothing without a handle.
void emit_runtime_lifecycle(const std::optional<ObserverHandle>& handle, std::string_view start_nonce,
                            std::string_view agent_pubkey, std::string_view relay_url, std::string_view phase,
                            std::optional<std::string_view> error);

}  // namespace vorn::acp
