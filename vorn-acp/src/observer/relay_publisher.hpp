#pragma once
// The relay observer publisher: carries the observer stream to the owner
// over the relay. It keeps frames in a queue bounded by bytes (oldest dropped
// first), merges streamed message and thought chunks into whole texts, packs
// frames of one channel into "batch" envelopes and, once a second, publishes
// at most one kind-24200 "telemetry" frame encrypted for the owner. A chatty
// agent can neither exhaust memory nor produce a frame larger than the
// encryption allows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/clock.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/observer/observer.hpp"

namespace vorn::acp {

inline constexpr std::size_t kObserverByteBudget = 4194304;
inline constexpr std::size_t kObserverFrameBudget = 65536;  // a published frame's JSON stays below
inline constexpr std::size_t kObserverChunkMergeLimit = 60000;
inline constexpr std::size_t kObserverElisionWindow = 3000;
inline constexpr std::chrono::seconds kObserverFlushTick{1};

// Chunks merge only when all six agree (absent equals absent).
struct ObserverChunkKey {
  std::string update_kind;
  std::optional<std::string> message_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> agent_index;

  bool operator==(const ObserverChunkKey&) const = default;
};

struct PendingObserverChunk {
  ObserverChunkKey key;
  ObserverEvent frame;  // the first chunk's, with the latest seq and timestamp
  std::string text;     // merged so far
  std::size_t bytes = 0;
  std::size_t count = 1;
};

class ObserverChunkCoalescer {
 public:
  void push_pending(ObserverChunkKey key, ObserverEvent frame, std::string text);

  std::deque<PendingObserverChunk> pending;  // arrival order
  std::size_t pending_bytes = 0;
};

class ObserverPublishQueue {
 public:
  struct Entry {
    std::size_t bytes = 0;  // the frame's serialized length
    std::size_t count = 1;  // observer frames it stands for
    ObserverEvent frame;
  };

  // Into the coalescer or the queue, then the byte budget is enforced.
  void ingest(ObserverEvent frame);
  // Fits the frame to the frame budget, measures it and appends it.
  void enqueue(std::size_t count, ObserverEvent frame);
  // A single frame or a batch envelope of one channel's frames; nothing
  // when nothing is queued.
  std::optional<ObserverEvent> next_frame();

  const std::deque<Entry>& entries() const { return queue_; }
  std::size_t queued_bytes() const { return queued_bytes_; }
  std::size_t pending_bytes() const { return coalescer_.pending_bytes; }
  std::size_t pending_chunks() const { return coalescer_.pending.size(); }
  std::uint64_t total_dropped() const { return total_dropped_; }
  bool empty() const { return queue_.empty() && coalescer_.pending.empty(); }

 private:
  void finalize_pending();
  void enforce_byte_budget();

  ObserverChunkCoalescer coalescer_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t total_dropped_ = 0;
};

// Writes `text` at "params" → "update" → "content" → "text" when "content"
// is an object.
void set_observer_chunk_text(OrderedJson& payload, std::string_view text);
// Shrinks the frame's payload until its JSON is below 65,536 bytes (the
// longest strings lose their middle first; failing that, the payload is
// replaced by {"elided", "originalBytes"}); the final length.
std::size_t fit_observer_event_to_budget(ObserverEvent& frame);
// The length of the frame's JSON; 0 when it cannot be written.
std::size_t serialized_len(const ObserverEvent& frame);
std::optional<std::size_t> max_shrinkable_len(const OrderedJson& value);
OrderedJson* find_leaf_with_len(OrderedJson& value, std::size_t len);
bool leaf_shrinks(std::string_view text);
// The envelope of two or more frames, stamped like the last one.
ObserverEvent batch_envelope(const std::vector<ObserverEvent>& frames);

// Where signed frames go (the relay link's publisher); an error is its text.
using ObserverFrameSink =
    std::function<platform::async::awaitable<vorn::Result<void, std::string>>(platform::nostr::Event)>;

struct ObserverPublisherIdentity {
  platform::nostr::SecretKey agent_keys;
  platform::nostr::PublicKey owner;  // the recipient
  std::string owner_hex;             // the "p" tag
  std::string agent_hex;             // the "agent" tag
};

// Encrypts the frame for the owner and signs the kind-24200 event; the
// error is the log text of the step that failed.
[[nodiscard]] vorn::Result<platform::nostr::Event, std::string> build_relay_observer_event(
    const ObserverPublisherIdentity& identity, const ObserverEvent& frame, std::int64_t created_at);

// The publisher task: subscribes, takes the snapshot, then ingests frames
// and publishes one per tick until the stream is closed and drained. A
// spawned task, so it holds the clock by pointer.
platform::async::awaitable<void> run_relay_observer_publisher(ObserverHandle observer, ObserverFrameSink sink,
                                                              ObserverPublisherIdentity identity,
                                                              platform::async::Clock* clock);
// The same from a subscription and the snapshot taken after it; a frame in
// both is published once.
platform::async::awaitable<void> publish_observer_stream(platform::async::BroadcastReceiver<ObserverEvent> frames,
                                                         std::vector<ObserverEvent> snapshot, ObserverFrameSink sink,
                                                         ObserverPublisherIdentity identity,
                                                         platform::async::Clock& clock);

}  // namespace vorn::acp
