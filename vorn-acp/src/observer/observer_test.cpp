/*
 * Pins the observable contract of an in-process observer handle: numbering and retention of
 * emitted frames, their JSON form, and the lifecycle payload. Frames are emitted through the
 * handle, then read back from its snapshot or from a receiver subscribed beforehand.
 */
#include "vorn-acp/src/observer/observer.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;

TEST(Observer, ReplayBufferKeepsTheLatestThousand) {
  auto h = ObserverHandle::in_process();
  for (int i = 0; i < 1001; ++i) h.emit("acp_read", std::nullopt, {}, OrderedJson(i));
  auto frames = h.snapshot();
  ASSERT_EQ(frames.size(), 1000u);
  // Numbering starts at 1, so 1,001 emits produce 1 to 1,001, and only the frame numbered 1 has
  // been pushed out.
  EXPECT_EQ(frames.front().seq, 2u);
  EXPECT_EQ(frames.back().seq, 1001u);
}

TEST(Observer, FrameLayout) {
  auto h = ObserverHandle::in_process();
  auto rx = h.subscribe();
  h.emit("turn_error", 1, context_for("9F1C0E4A-2B3D-4C5E-8F60-718293A4B5C6", "s-1", std::nullopt),
         OrderedJson::object());
  h.emit("turn_started", std::nullopt, context_for_turn(std::nullopt, std::nullopt, "t-1", "2026-01-02T03:04:05+00:00"),
         OrderedJson(nullptr));
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  auto j = first->to_json();
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["agentIndex"], 1);
  // The id was passed in upper case and comes out in lower case.
  EXPECT_EQ(j["channelId"], "9f1c0e4a-2b3d-4c5e-8f60-718293a4b5c6");
  // An absent turn id is written as null, whereas an absent startedAt leaves its key out.
  EXPECT_TRUE(j["turnId"].is_null());
  EXPECT_FALSE(j.contains("startedAt"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "timestamp", "kind", "agentIndex", "channelId", "sessionId",
                                            "turnId", "payload"}));
  const auto& ts = first->timestamp;
  EXPECT_EQ(ts.substr(ts.size() - 6), "+00:00");
  auto second = rx.try_recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->to_json()["startedAt"], "2026-01-02T03:04:05+00:00");
}

TEST(Observer, RuntimeLifecyclePayload) {
  auto h = ObserverHandle::in_process();
  emit_runtime_lifecycle(std::nullopt, "n", "pk", "wss://r", "ready", std::nullopt);  // no handle: nothing
  emit_runtime_lifecycle(h, "n", "pk", "wss://r", "ready", std::nullopt);
  auto frames = h.snapshot();
  ASSERT_EQ(frames.size(), 1u);
  // Number 1 shows that the call without a handle used up no sequence number here.
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[0].kind, "managed_agent_runtime_lifecycle");
  EXPECT_EQ(json::dump(*frames[0].payload),
            R"({"error":null,"lifecycle":"ready","pubkey":"pk","relayUrl":"wss://r","startNonce":"n"})");
}

}  // namespace
}  // namespace vorn::acp
