/*
 * Exercises the publisher in two layers. The queue tests feed hand-built frames to
 * ObserverPublishQueue and the fitting functions and check merging, eliding, batching and dropping
 * against exact sizes. The task tests run the coroutines on a controlled clock with a sink that
 * collects events, then decrypt these with the owner's test key to see what was sent on which
 * tick.
 */
#include "vorn-acp/src/observer/relay_publisher.hpp"

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/observer.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";

// The last digit of the sequence number becomes the seconds, so frame 3 is stamped 00:00:03 and a
// test can tell whose timestamp a merged frame carries.
ObserverEvent frame(std::uint64_t seq, std::string kind, OrderedJson payload,
                    std::optional<std::string> channel = std::nullopt) {
  ObserverEvent e;
  e.seq = seq;
  e.timestamp = "2024-01-01T00:00:0" + std::to_string(seq % 10) + "+00:00";
  e.kind = std::move(kind);
  e.agent_index = 0;
  e.channel_id = std::move(channel);
  e.turn_id = "turn-1";
  e.payload = std::make_shared<const OrderedJson>(std::move(payload));
  return e;
}

// Channel, turn and agent are the same for each call, so only the message id and the update kind
// can make two chunks' keys differ.
ObserverEvent chunk(std::uint64_t seq, std::string text, std::string message_id = "m1",
                    std::string update = "agent_message_chunk") {
  OrderedJson p = OrderedJson::object();
  p["method"] = "session/update";
  p["params"]["update"]["sessionUpdate"] = update;
  p["params"]["update"]["messageId"] = message_id;
  p["params"]["update"]["content"]["type"] = "text";
  p["params"]["update"]["content"]["text"] = std::move(text);
  return frame(seq, "acp_read", std::move(p), kA);
}

// The payload has no "params", so ingest treats the frame as an ordinary one and never merges it.
ObserverEvent plain(std::uint64_t seq, std::optional<std::string> channel = std::nullopt, std::string body = "x") {
  OrderedJson p = OrderedJson::object();
  p["body"] = std::move(body);
  return frame(seq, "turn_started", std::move(p), std::move(channel));
}

// For frames whose payload has the shape built by chunk(); the const lookups require every key on
// the path to exist.
std::string chunk_text(const ObserverEvent& e) {
  return (*e.payload)["params"]["update"]["content"]["text"].get<std::string>();
}

TEST(ObserverPublishQueue, ChunksOfOneMessageMergeIntoOneFrame) {
  ObserverPublishQueue q;
  q.ingest(chunk(1, "Hel"));
  q.ingest(chunk(2, "lo, "));
  q.ingest(chunk(3, "world"));
  q.ingest(chunk(4, "thinking", "m1", "agent_thought_chunk"));  // another key: pending beside it
  EXPECT_EQ(q.pending_chunks(), 2u);
  q.ingest(plain(5, kA));  // a frame never overtakes chunks before it
  ASSERT_EQ(q.entries().size(), 3u);
  const auto& merged = q.entries()[0];
  // Three chunks became one entry, which keeps the last one's number and timestamp and the text of
  // all three in order.
  EXPECT_EQ(merged.count, 3u);
  EXPECT_EQ(merged.frame.seq, 3u);
  EXPECT_EQ(merged.frame.timestamp, "2024-01-01T00:00:03+00:00");
  EXPECT_EQ(chunk_text(merged.frame), "Hello, world");
  // The length was measured after the merged text had been written, not carried over from the
  // running estimate.
  EXPECT_EQ(merged.bytes, serialized_len(merged.frame));
  EXPECT_EQ(chunk_text(q.entries()[1].frame), "thinking");
  EXPECT_EQ(q.entries()[2].frame.seq, 5u);
}

TEST(ObserverPublishQueue, AMergeReachingTheLimitStartsANewChunk) {
  ObserverPublishQueue q;
  q.ingest(chunk(1, std::string(30000, 'a')));
  q.ingest(chunk(2, std::string(29999, 'b')));  // 59,999: merged
  EXPECT_EQ(q.entries().size(), 0u);
  q.ingest(chunk(3, "c"));  // would be exactly 60,000
  // The full chunk was moved to the queue, and "c" now waits alone under the same key.
  ASSERT_EQ(q.entries().size(), 1u);
  EXPECT_EQ(q.entries()[0].count, 2u);
  EXPECT_EQ(chunk_text(q.entries()[0].frame).size(), 59999u);
  EXPECT_EQ(q.pending_chunks(), 1u);
  auto next = q.next_frame();
  ASSERT_TRUE(next);
  // 59,999 bytes and 1 byte of text, plus the headers, stay below 65,536.
  EXPECT_EQ(next->kind, "batch");  // both pieces of channel A fit one envelope
  EXPECT_EQ((*next->payload)["events"].size(), 2u);
}

TEST(ObserverPublishQueue, ALongStringLosesItsMiddle) {
  OrderedJson p = OrderedJson::object();
  p["small"] = "keep";
  // The change from x to y in the middle shows which end each kept piece comes from: 100,000 bytes
  // less two windows of 3,000 leaves 94,000 elided.
  p["big"] = std::string(50000, 'x') + std::string(50000, 'y');
  auto f = frame(1, "acp_read", std::move(p));
  const auto len = fit_observer_event_to_budget(f);
  EXPECT_LT(len, kObserverFrameBudget);
  EXPECT_EQ(len, serialized_len(f));
  EXPECT_EQ((*f.payload)["small"], "keep");
  EXPECT_EQ((*f.payload)["big"], std::string(3000, 'x') + "…[elided 94000 bytes]…" + std::string(3000, 'y'));
}

TEST(ObserverPublishQueue, CutsKeepWholeCharacters) {
  // "é" is two bytes; both cut points fall inside one.
  std::string e1499;
  for (int i = 0; i < 1499; ++i) e1499 += "é";
  std::string middle;
  for (int i = 0; i < 40000; ++i) middle += "é";
  OrderedJson p = OrderedJson::object();
  // 80,002 bytes in all, with each "é" starting at an odd offset. The head's cut at 3,000 moves
  // back to 2,999 and the tail's at 77,002 moves on to 77,003, so 74,004 bytes go and 1,499
  // characters remain on each side.
  p["text"] = "a" + middle + "z";
  auto f = frame(1, "acp_read", std::move(p));
  fit_observer_event_to_budget(f);
  EXPECT_EQ((*f.payload)["text"], "a" + e1499 + "…[elided 74004 bytes]…" + e1499 + "z");
  // 6,000 bytes are exactly two windows, so nothing lies between them. At 6,100 the 100 elided
  // bytes give way to a 24-byte marker, which makes 6,024.
  EXPECT_FALSE(leaf_shrinks(std::string(6000, 'z')));
  EXPECT_TRUE(leaf_shrinks(std::string(6100, 'z')));
}

TEST(ObserverPublishQueue, ManySmallStringsGiveTheFallbackPayload) {
  OrderedJson p = OrderedJson::array();
  // About 100,000 bytes in total, well over the frame budget, yet no string is longer than two
  // windows, so there is nothing to cut.
  for (int i = 0; i < 20; ++i) p.push_back(std::string(5000, 'q'));
  // Taken before the payload is moved into the frame: 20 quoted strings, 19 commas and 2 brackets
  // make 100,061 bytes.
  const auto original = p.dump().size();
  auto f = frame(1, "acp_read", std::move(p));
  fit_observer_event_to_budget(f);
  OrderedJson expected = OrderedJson::object();
  expected["elided"] = "acp_read payload too large";
  expected["originalBytes"] = original;
  EXPECT_EQ(*f.payload, expected);
}

TEST(ObserverPublishQueue, BatchesGatherOneChannelAndStopAtAFrameWithoutOne) {
  ObserverPublishQueue q;
  q.ingest(plain(1, kA));
  q.ingest(plain(2, kB));
  q.ingest(plain(3, kA));
  // Frame 2 belongs to another channel and is passed over, so 1 and 3 travel together and 2 is
  // left for the next call.
  auto first = q.next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "batch");
  EXPECT_EQ(first->seq, 3u);
  EXPECT_EQ(first->channel_id, kA);
  const auto& events = (*first->payload)["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["seq"], 1);
  // Inside an envelope every frame's keys are in ascending order.
  EXPECT_EQ(events[1].dump(), Json(plain(3, kA).to_json()).dump());
  auto second = q.next_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, "turn_started");
  EXPECT_EQ(second->channel_id, kB);
  EXPECT_FALSE(q.next_frame());
  // Every entry gave back the bytes that enqueue had added for it.
  EXPECT_EQ(q.queued_bytes(), 0u);

  q.ingest(plain(4, kA));
  q.ingest(plain(5));  // no channel: the walk stops here
  q.ingest(plain(6, kA));
  // Frame 6 shares the channel of frame 4 but lies behind the channelless frame 5, so three calls
  // yield three single frames instead of a batch.
  auto alone = q.next_frame();
  EXPECT_EQ(alone->seq, 4u);
  EXPECT_EQ(q.next_frame()->seq, 5u);
  EXPECT_EQ(q.next_frame()->seq, 6u);
}

TEST(ObserverPublishQueue, AnEnvelopeStaysWithinTheFrameBudget) {
  ObserverPublishQueue q;
  for (std::uint64_t i = 1; i <= 5; ++i) q.ingest(plain(i, kA, std::string(20000, 'p')));
  auto first = q.next_frame();
  ASSERT_TRUE(first);
  // Three bodies of 20,000 bytes and their headers stay under 65,536; a fourth would pass 80,000.
  EXPECT_EQ((*first->payload)["events"].size(), 3u);
  EXPECT_LT(serialized_len(*first), kObserverFrameBudget);
  EXPECT_EQ(q.entries().size(), 2u);
  // The frame that did not fit was put back with its bytes still counted.
  EXPECT_EQ(q.queued_bytes(), q.entries()[0].bytes + q.entries()[1].bytes);
}

TEST(ObserverPublishQueue, AFloodKeepsTheNewestWithinTheByteBudget) {
  platform::log::Capture capture;
  ObserverPublishQueue q;
  const std::string body(50000, 'f');
  // Measured rather than written out, so the expected number of survivors follows the frame
  // layout.
  const std::size_t per_frame = serialized_len(plain(1, kA, body));
  const std::uint64_t total = 200;  // about 10 MB
  for (std::uint64_t i = 1; i <= total; ++i) {
    q.ingest(plain(i, kA, body));
    ASSERT_LE(q.queued_bytes() + q.pending_bytes(), kObserverByteBudget);
  }
  const auto kept = q.entries().size();
  // At roughly 50,200 bytes a frame, 83 fit into 4,194,304 bytes. The other 117 are dropped, and
  // the oldest survivor is number 118.
  EXPECT_EQ(kept, kObserverByteBudget / per_frame);
  EXPECT_EQ(q.total_dropped(), total - kept);
  EXPECT_EQ(q.entries().front().frame.seq, total - kept + 1);  // oldest went first
  EXPECT_EQ(q.entries().back().frame.seq, total);
  EXPECT_FALSE(capture.find("observer publish queue over byte budget; dropped oldest events").empty());

  // A single item over the budget is never dropped.
  ObserverPublishQueue one;
  // About 4.5 MB, more than the whole byte budget, in strings too short to be cut. enqueue
  // therefore stores the small fallback payload, and it runs no byte budget check itself.
  OrderedJson huge = OrderedJson::array();
  for (int i = 0; i < 900; ++i) huge.push_back(std::string(5000, 'h'));
  auto f = frame(1, "x", huge);
  one.enqueue(1, std::move(f));  // fitted: the fallback payload
  EXPECT_EQ(one.entries().size(), 1u);
}

TEST(ObserverPublishQueue, ThePublishedEventDecryptsForTheOwner) {
  const auto agent = core::testing::agent_key();
  const auto owner = core::testing::owner_key();
  ObserverPublisherIdentity identity{agent, owner.public_key(), owner.public_key().to_hex(),
                                     agent.public_key().to_hex()};
  // Has a channel and a turn but no session, so the round trip covers a null field as well.
  const auto f = plain(7, kA);
  auto event = build_relay_observer_event(identity, f, 1700000000);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->kind, 24200u);
  EXPECT_EQ(event->tags,
            (std::vector<platform::nostr::Tag>{
                {"p", owner.public_key().to_hex()}, {"agent", agent.public_key().to_hex()}, {"frame", "telemetry"}}));
  auto plaintext = core::decrypt_observer_payload(owner, *event);
  ASSERT_TRUE(plaintext) << plaintext.error().message();
  // Compared as parsed JSON, so the key order of the plaintext does not matter.
  EXPECT_EQ(*plaintext, Json(f.to_json()));
}

// Collects what the publisher hands over, in sending order. The sink captures the fixture, so the
// task must not outlive it.
class RelayPublisherTask : public platform::async::testing::AsyncTest {
 protected:
  std::vector<platform::nostr::Event> published;
  ObserverFrameSink sink() {
    return [this](platform::nostr::Event e) -> platform::async::awaitable<vorn::Result<void, std::string>> {
      published.push_back(std::move(e));
      co_return vorn::Result<void, std::string>{};
    };
  }
  ObserverPublisherIdentity identity() {
    const auto agent = core::testing::agent_key();
    const auto owner = core::testing::owner_key();
    return {agent, owner.public_key(), owner.public_key().to_hex(), agent.public_key().to_hex()};
  }
  // Decrypts with the owner's key, as the recipient would, and dereferences the result unchecked,
  // so it expects every collected event to be decryptable.
  std::vector<Json> decrypted() {
    std::vector<Json> out;
    for (const auto& e : published) out.push_back(*core::decrypt_observer_payload(core::testing::owner_key(), e));
    return out;
  }
};

TEST_F(RelayPublisherTask, OneFramePerTickUntilTheStreamEndsAndDrains) {
  // Held in an optional so that the test can let go of its handle in mid-run and thereby end the
  // stream.
  std::optional<ObserverHandle> observer = ObserverHandle::in_process();
  observer->emit("harness_started", std::nullopt, {}, OrderedJson::object());  // before the task: in the snapshot
  auto done = start(run_relay_observer_publisher(*observer, sink(), identity(), &clock));
  observer->emit("turn_started", 0, context_for(kA, std::nullopt, "t"), OrderedJson::object());
  observer->emit("turn_started", 0, context_for(kB, std::nullopt, "t"), OrderedJson::object());
  run();
  // The task has run and taken in frames, but publishing waits for the first tick, one second
  // after the start.
  EXPECT_TRUE(published.empty());
  advance(1s);
  // The snapshot's frame has no channel, so it goes out alone although two more frames are already
  // waiting.
  ASSERT_EQ(published.size(), 1u);
  observer.reset();  // the stream ends
  // Channels A and B cannot share an envelope, so each needs its own tick after the stream has
  // closed.
  advance(1s);
  advance(1s);
  run();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_TRUE(done->done());
  const auto frames = decrypted();
  EXPECT_EQ(frames[0]["kind"], "harness_started");
  EXPECT_EQ(frames[1]["channelId"], kA);
  EXPECT_EQ(frames[2]["channelId"], kB);
}

TEST_F(RelayPublisherTask, AFrameInTheSnapshotAndTheStreamIsPublishedOnce) {
  std::optional<ObserverHandle> observer = ObserverHandle::in_process();
  auto frames = observer->subscribe();
  // Emitted between the subscription and the snapshot: in both.
  observer->emit("turn_started", 0, context_for(kA, std::nullopt, "t"), OrderedJson::object());
  auto snapshot = observer->snapshot();
  observer->emit("turn_started", 0, context_for(kB, std::nullopt, "t"), OrderedJson::object());
  // The handle is gone before the publisher starts, so the task works from the snapshot and from
  // what its receiver still holds.
  observer.reset();
  auto done = start(publish_observer_stream(std::move(frames), std::move(snapshot), sink(), identity(), clock));
  // A goes out on the first tick and B on the second; the third leaves room for the task to
  // finish.
  for (int i = 0; i < 3; ++i) advance(1s);
  EXPECT_TRUE(done->done());
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(decrypted()[0]["channelId"], kA);
  EXPECT_EQ(decrypted()[1]["channelId"], kB);
}

}  // namespace
}  // namespace vorn::acp
