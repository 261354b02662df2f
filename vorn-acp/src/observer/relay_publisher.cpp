/*
 * Carries observer frames from a snapshot and a live stream to a sink as encrypted, signed events,
 * one per tick at most. Each frame enters through ingest: streamed text chunks wait in the
 * coalescer to be merged, while other frames first push the waiting chunks into the queue and then
 * follow them. On a tick, next_frame takes frames of one channel from the queue, and the result is
 * fitted, encrypted, signed and sent. The byte counters of queue and coalescer must change with
 * every push and pop, because the byte budget is judged from them alone.
 */
#include "vorn-acp/src/observer/relay_publisher.hpp"

#include <algorithm>

#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace text = platform::text;
using platform::json::Json;

namespace {

constexpr std::string_view kRelayPublisherLogTarget = "vorn_acp::observer";

// The chunk text of a streamed message or thought frame.
struct ChunkView {
  std::string update_kind;
  std::optional<std::string> message_id;
  std::string text;
};

// Decides from the payload's shape alone, not from the frame's kind, whether ingest may merge the
// frame. A step that is missing or of the wrong type gives nullopt, and the frame is then queued
// as it is. A missing or non-string messageId is tolerated and leaves message_id empty.
std::optional<ChunkView> chunk_of(const ObserverEvent& frame) {
  if (!frame.payload) return std::nullopt;
  const auto& payload = *frame.payload;
  if (!payload.is_object()) return std::nullopt;
  const auto params = payload.find("params");
  if (params == payload.end() || !params->is_object()) return std::nullopt;
  const auto update = params->find("update");
  if (update == params->end() || !update->is_object()) return std::nullopt;
  const auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string()) return std::nullopt;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text != "user_message_chunk" && kind_text != "agent_message_chunk" && kind_text != "agent_thought_chunk") {
    return std::nullopt;
  }
  const auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return std::nullopt;
  const auto chunk_text = content->find("text");
  if (chunk_text == content->end() || !chunk_text->is_string()) return std::nullopt;
  ChunkView view{kind_text, std::nullopt, chunk_text->get<std::string>()};
  if (const auto id = update->find("messageId"); id != update->end() && id->is_string()) {
    view.message_id = id->get<std::string>();
  }
  return view;
}

// Moves the kind and message id out of `chunk`, so afterwards only its text may be used. The
// frame's own fields are copied, which leaves the frame whole for push_pending.
ObserverChunkKey key_of(const ObserverEvent& frame, ChunkView& chunk) {
  return ObserverChunkKey{std::move(chunk.update_kind),
                          std::move(chunk.message_id),
                          frame.channel_id,
                          frame.session_id,
                          frame.turn_id,
                          frame.agent_index};
}

// The frame as it stands inside an envelope: every key in ascending order.
Json sorted_json(const ObserverEvent& frame) { return Json(frame.to_json()); }

std::size_t dumped_len(const Json& value) { return json::dump(value).size(); }

// A copy of `frame` whose payload is `payload`.
void replace_payload(ObserverEvent& frame, OrderedJson payload) {
  // Payloads are shared and const, so a change means a new object; other copies of the event that
  // share the old payload are unaffected.
  frame.payload = std::make_shared<const OrderedJson>(std::move(payload));
}

// head … marker … tail, cut on character boundaries.
std::string elided(std::string_view s) {
  // For 100,000 ASCII bytes the head ends at 3,000 and the tail starts at 97,000, so 94,000 bytes
  // are reported as elided. Inside a multi-byte character the head moves back and the tail moves
  // forward, so neither kept piece exceeds the window.
  std::size_t head_end = std::min(kObserverElisionWindow, s.size());
  while (head_end > 0 && !text::is_char_boundary(s, head_end)) --head_end;
  std::size_t tail_start = s.size() > kObserverElisionWindow ? s.size() - kObserverElisionWindow : 0;
  while (tail_start < s.size() && !text::is_char_boundary(s, tail_start)) ++tail_start;
  // In a string shorter than two windows the pieces would overlap: with 4,000 bytes the tail would
  // start at 1,000, before the head's end at 3,000. Clamping avoids repeated text and an unsigned
  // wrap in the subtraction below.
  tail_start = std::max(tail_start, head_end);
  std::string out(s.substr(0, head_end));
  out += "…[elided " + std::to_string(tail_start - head_end) + " bytes]…";
  out += s.substr(tail_start);
  return out;
}

OrderedJson fallback_payload(std::string_view kind, std::size_t original_bytes) {
  OrderedJson p = OrderedJson::object();
  p["elided"] = std::string(kind) + " payload too large";
  p["originalBytes"] = original_bytes;
  return p;
}

// The envelope's length without building it: the header of an envelope
// with no events, the frames and their separators.
std::size_t envelope_len(const ObserverEvent& last, std::size_t frames_len, std::size_t frames) {
  // The header comes from the last frame because batch_envelope stamps the envelope from it. The
  // empty array already accounts for the brackets, so three frames add only their own lengths and
  // two commas.
  ObserverEvent empty = last;
  empty.kind = "batch";
  OrderedJson payload = OrderedJson::object();
  payload["events"] = OrderedJson::array();
  replace_payload(empty, std::move(payload));
  return serialized_len(empty) + frames_len + (frames > 1 ? frames - 1 : 0);
}

}  // namespace

void ObserverChunkCoalescer::push_pending(ObserverChunkKey key, ObserverEvent frame, std::string text) {
  // Measured before the frame is moved away. The figure covers the whole frame with its first
  // text; merges later add only the length of the text they append.
  const auto bytes = serialized_len(frame);
  pending_bytes += bytes;
  pending.push_back(PendingObserverChunk{std::move(key), std::move(frame), std::move(text), bytes, 1});
}

// Looks each step up with find, so a payload of another shape is left untouched instead of gaining
// empty objects along the path.
void set_observer_chunk_text(OrderedJson& payload, std::string_view chunk_text) {
  if (!payload.is_object()) return;
  auto params = payload.find("params");
  if (params == payload.end() || !params->is_object()) return;
  auto update = params->find("update");
  if (update == params->end() || !update->is_object()) return;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return;
  (*content)["text"] = std::string(chunk_text);
}

std::size_t serialized_len(const ObserverEvent& frame) {
  // Invalid UTF-8 makes the writer refuse.
  try {
    return frame.to_json().dump().size();
  } catch (...) {
    return 0;
  }
}

// The marker costs bytes too, so being longer than two windows is not enough: 6,001 ASCII bytes
// would become 6,022, while 6,100 become 6,024. Requiring a strictly shorter result also
// guarantees that the loop in fit_observer_event_to_budget ends.
bool leaf_shrinks(std::string_view s) { return s.size() > 2 * kObserverElisionWindow && elided(s).size() < s.size(); }

// Walks arrays and objects recursively and gives the byte length of the longest string value that
// eliding would shorten, or nullopt if there is none. Object keys are not considered.
std::optional<std::size_t> max_shrinkable_len(const OrderedJson& value) {
  std::optional<std::size_t> best;
  auto consider = [&](std::optional<std::size_t> len) {
    if (len && (!best || *len > *best)) best = len;
  };
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (leaf_shrinks(s)) best = s.size();
  } else if (value.is_array() || value.is_object()) {
    for (const auto& child : value) consider(max_shrinkable_len(child));
  }
  return best;
}

// Depth-first search for the first match. It repeats the leaf_shrinks test so that a string of
// equal length that would not get shorter is passed over. The pointer refers into `value` and
// holds only while that tree is not restructured.
OrderedJson* find_leaf_with_len(OrderedJson& value, std::size_t len) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.size() == len && leaf_shrinks(s) ? &value : nullptr;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& child : value) {
      if (auto* found = find_leaf_with_len(child, len)) return found;
    }
  }
  return nullptr;
}

std::size_t fit_observer_event_to_budget(ObserverEvent& frame) {
  auto len = serialized_len(frame);
  if (len < kObserverFrameBudget || !frame.payload) return len;
  OrderedJson payload = *frame.payload;
  // Size of the payload alone, taken before any cut, for the fallback's originalBytes. The replace
  // handler substitutes invalid UTF-8 instead of throwing.
  const auto original = payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace).size();
  // One string is cut per pass, the longest first, and the frame is measured again, so shorter
  // strings stay whole once the frame fits. Of two equally long strings the first found is cut
  // first.
  while (const auto longest = max_shrinkable_len(payload)) {
    auto* leaf = find_leaf_with_len(payload, *longest);
    if (leaf == nullptr) break;
    *leaf = elided(leaf->get_ref<const std::string&>());
    replace_payload(frame, payload);
    len = serialized_len(frame);
    // Zero means the frame could not be written, so it does not count as fitting.
    if (len != 0 && len < kObserverFrameBudget) return len;
  }
  // Reached when no string can be shortened any more, for instance with many strings of 5,000
  // bytes each.
  replace_payload(frame, fallback_payload(frame.kind, original));
  return serialized_len(frame);
}

// `frames` must not be empty, since the last one supplies the sequence number, timestamp and ids:
// frames 1 and 3 give an envelope numbered 3.
ObserverEvent batch_envelope(const std::vector<ObserverEvent>& frames) {
  ObserverEvent envelope = frames.back();
  envelope.kind = "batch";
  OrderedJson events = OrderedJson::array();
  // Sorting happens before the conversion to the ordered type, which then keeps the ascending key
  // order. next_frame measures the same sorted form.
  for (const auto& f : frames) events.push_back(OrderedJson(sorted_json(f)));
  OrderedJson payload = OrderedJson::object();
  payload["events"] = std::move(events);
  replace_payload(envelope, std::move(payload));
  return envelope;
}

void ObserverPublishQueue::enqueue(std::size_t count, ObserverEvent frame) {
  // Fitting comes before measuring, so the recorded bytes describe the frame as stored; next_frame
  // and the byte budget later subtract exactly this number.
  fit_observer_event_to_budget(frame);
  const auto bytes = serialized_len(frame);
  queued_bytes_ += bytes;
  queue_.push_back(Entry{bytes, count, std::move(frame)});
}

// Moves all waiting chunks into the queue in arrival order. Until now each frame still held only
// its first chunk's text, so the merged text is written into a copy of the payload, and enqueue
// replaces the running byte count with a measured one.
void ObserverPublishQueue::finalize_pending() {
  auto pending = std::move(coalescer_.pending);
  // A moved-from deque has no guaranteed content, so it is emptied explicitly, together with its
  // counter.
  coalescer_.pending.clear();
  coalescer_.pending_bytes = 0;
  for (auto& chunk : pending) {
    OrderedJson payload = *chunk.frame.payload;
    set_observer_chunk_text(payload, chunk.text);
    replace_payload(chunk.frame, std::move(payload));
    enqueue(chunk.count, std::move(chunk.frame));
  }
}

void ObserverPublishQueue::ingest(ObserverEvent frame) {
  if (auto chunk = chunk_of(frame)) {
    auto key = key_of(frame, *chunk);
    auto same = std::find_if(coalescer_.pending.begin(), coalescer_.pending.end(),
                             [&](const PendingObserverChunk& p) { return p.key == key; });
    // The limit is exclusive: 30,000 and 29,999 bytes merge into 59,999, but one byte more would
    // reach 60,000 and starts a new entry. It applies to merges only, so a single oversized chunk
    // is still accepted.
    if (same != coalescer_.pending.end() && same->text.size() + chunk->text.size() < kObserverChunkMergeLimit) {
      same->text += chunk->text;
      same->bytes += chunk->text.size();
      coalescer_.pending_bytes += chunk->text.size();
      same->count += 1;
      same->frame.seq = frame.seq;
      same->frame.timestamp = frame.timestamp;
    } else {
      // All pending chunks go out, not just the full one, which keeps arrival order and leaves at
      // most one pending entry per key. It also invalidates `same`, which must not be used after
      // this.
      if (same != coalescer_.pending.end()) finalize_pending();
      coalescer_.push_pending(std::move(key), std::move(frame), std::move(chunk->text));
    }
  } else {
    // Chunks that arrived earlier must be queued first, or this frame would overtake them.
    finalize_pending();
    enqueue(1, std::move(frame));
  }
  enforce_byte_budget();
}

void ObserverPublishQueue::enforce_byte_budget() {
  std::uint64_t dropped = 0;
  // The second condition spares the last remaining item, even if it alone exceeds the budget.
  while (queued_bytes_ + coalescer_.pending_bytes > kObserverByteBudget &&
         queue_.size() + coalescer_.pending.size() >= 2) {
    // With ingest, anything in the queue arrived before anything still pending, so emptying the
    // queue first discards the oldest. `dropped` adds up counts, so losing one entry merged from
    // three chunks reports three.
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().bytes;
      dropped += queue_.front().count;
      queue_.pop_front();
    } else {
      coalescer_.pending_bytes -= coalescer_.pending.front().bytes;
      dropped += coalescer_.pending.front().count;
      coalescer_.pending.pop_front();
    }
  }
  if (dropped == 0) return;
  total_dropped_ += dropped;
  log::warn(kRelayPublisherLogTarget, "observer publish queue over byte budget; dropped oldest events",
            {{"dropped", dropped},
             {"total_dropped", total_dropped_},
             {"pending_bytes", queued_bytes_ + coalescer_.pending_bytes}});
}

// The oldest entry picks the channel, and later frames of that channel may pass frames of other
// channels. Order within a channel is kept, and skipped entries return to the queue in their old
// order. A front entry without a channel gathers only the channelless frames directly behind it.
std::optional<ObserverEvent> ObserverPublishQueue::next_frame() {
  finalize_pending();
  if (queue_.empty()) return std::nullopt;
  const auto channel = queue_.front().frame.channel_id;
  std::vector<ObserverEvent> batch;
  std::size_t batch_frames_len = 0;
  std::deque<Entry> kept;
  bool gathering = true;
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (!gathering) {
      kept.push_back(std::move(entry));
      continue;
    }
    if (entry.frame.channel_id == channel) {
      const auto frame_len = dumped_len(sorted_json(entry.frame));
      // The first frame is taken without a size check; otherwise an oversized one would stay at
      // the front for good. When a later frame does not fit, gathering ends, so a smaller one
      // behind it cannot overtake it.
      if (!batch.empty() &&
          envelope_len(entry.frame, batch_frames_len + frame_len, batch.size() + 1) >= kObserverFrameBudget) {
        kept.push_back(std::move(entry));
        gathering = false;
        continue;
      }
      // Subtracts the length recorded by enqueue, not `frame_len`, which measures the sorted form,
      // so the counter returns to exactly zero.
      queued_bytes_ -= entry.bytes;
      batch_frames_len += frame_len;
      batch.push_back(std::move(entry.frame));
      continue;
    }
    // Another channel's frame is merely skipped, but a frame without a channel beside one that has
    // one is a barrier that nothing may cross.
    const bool both_present = channel.has_value() && entry.frame.channel_id.has_value();
    kept.push_back(std::move(entry));
    if (!both_present) gathering = false;
  }
  queue_ = std::move(kept);
  if (batch.size() == 1) return std::move(batch.front());
  return batch_envelope(batch);
}

// Encrypts, builds and signs in that order, since each step needs the previous result; the first
// failure ends the call with its own prefix in the error text.
vorn::Result<platform::nostr::Event, std::string> build_relay_observer_event(const ObserverPublisherIdentity& identity,
                                                                             const ObserverEvent& frame,
                                                                             std::int64_t created_at) {
  auto ciphertext = core::encrypt_observer_payload(identity.agent_keys, identity.owner, frame.to_json());
  if (!ciphertext) return std::unexpected("failed to encrypt relay observer event: " + ciphertext.error().message());
  auto unsigned_event =
      sdk::builders::build_agent_observer_frame(identity.owner_hex, identity.agent_hex, "telemetry", *ciphertext);
  if (!unsigned_event)
    return std::unexpected("failed to build relay observer event: " + unsigned_event.error().message());
  auto signed_event = platform::nostr::sign(*unsigned_event, identity.agent_keys, created_at);
  if (!signed_event) return std::unexpected("failed to sign relay observer event: " + signed_event.error().message());
  return std::move(*signed_event);
}

async::awaitable<void> run_relay_observer_publisher(ObserverHandle observer, ObserverFrameSink sink,
                                                    ObserverPublisherIdentity identity, async::Clock* clock) {
  // Subscribing must come before the snapshot. A frame emitted in between is then in both and is
  // filtered by sequence number, whereas the reverse order would lose it.
  auto frames = observer.subscribe();
  auto snapshot = observer.snapshot();
  {
    // Holding the handle would keep the stream open for ever.
    [[maybe_unused]] auto released = std::move(observer);
  }
  co_await publish_observer_stream(std::move(frames), std::move(snapshot), std::move(sink), std::move(identity),
                                   *clock);
}

async::awaitable<void> publish_observer_stream(async::BroadcastReceiver<ObserverEvent> frames,
                                               std::vector<ObserverEvent> snapshot, ObserverFrameSink sink,
                                               ObserverPublisherIdentity identity, async::Clock& clock) {
  ObserverPublishQueue queue;
  // Highest sequence number in the snapshot; live frames at or below it have already been ingested
  // and are skipped.
  std::uint64_t high_water = 0;
  for (auto& frame : snapshot) {
    high_water = std::max(high_water, frame.seq);
    queue.ingest(std::move(frame));
  }
  async::Interval ticks(clock, kObserverFlushTick, clock.now() + kObserverFlushTick, async::MissedTicks::Skip);
  bool receiving = true;
  for (;;) {
    // Once the stream is closed the receive branch is switched off, and only ticks drive the loop
    // while the queue drains.
    auto input = co_await async::select(async::when(receiving, async::recv(frames)), async::tick(ticks));
    if (input.index() == 0) {
      auto received = std::move(std::get<0>(input));
      if (received) {
        if (received->seq > high_water) queue.ingest(std::move(*received));
      } else if (received.error().kind == async::RecvError::Lagged) {
        // The skipped frames are gone for this receiver; the loop carries on with the next one.
        log::warn(kRelayPublisherLogTarget, "relay observer publisher lagged", {{"dropped", received.error().skipped}});
      } else if (received.error().kind == async::RecvError::Closed) {
        receiving = false;
      } else {
        co_return;  // cancelled
      }
      continue;
    }
    if (input.index() != 1) co_return;  // cancelled
    // The frame has already left the queue, so a failed build or send is logged and the frame is
    // not retried.
    if (auto frame = queue.next_frame()) {
      // A last bound before encryption; anything already below the frame budget passes unchanged.
      fit_observer_event_to_budget(*frame);
      auto event = build_relay_observer_event(identity, *frame, platform::time::now_unix());
      if (!event) {
        log::warn(kRelayPublisherLogTarget, event.error());
      } else if (auto published = co_await sink(std::move(*event)); !published) {
        log::warn(kRelayPublisherLogTarget, "relay observer event dropped: " + published.error());
      }
    }
    // Checked only after a tick, so frames left at closing still go out at one per tick, and the
    // task ends on the tick that empties the queue.
    if (!receiving && queue.empty()) co_return;
  }
}

}  // namespace vorn::acp
