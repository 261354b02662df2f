/*
 * Drives both guards on a test clock that moves only when told to, and reads the emitted frames
 * back from an in-process observer. Inner scopes end the guards, so the checks after them see what
 * destruction emitted and whether a ping task still waits on the clock.
 */
#include "vorn-acp/src/pool/liveness.hpp"

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using LivenessTest = platform::async::testing::AsyncTest;

std::vector<ObserverEvent> frames_of(const ObserverHandle& observer, std::string_view kind) {
  std::vector<ObserverEvent> out;
  for (auto& f : observer.snapshot()) {
    if (f.kind == kind) out.push_back(std::move(f));
  }
  return out;
}

TEST_F(LivenessTest, PingsEveryIntervalFromOneIntervalAfterTheStart) {
  auto observer = ObserverHandle::in_process();
  {
    // Declared before the liveness guard and so destroyed after it, which makes the completion
    // frame the last one.
    TurnCompletionGuard completion(observer, 2, "turn-1", "5a1c0de0-0000-4000-8000-00000000c0de");
    LivenessGuard liveness(
        ex(), observer, 2, 10s,
        context_for_turn("5a1c0de0-0000-4000-8000-00000000c0de", std::nullopt, "turn-1", "2024-01-01T00:00:00+00:00"),
        clock);
    // Lets the ping task start and use up its immediate tick, which must emit nothing.
    run();
    EXPECT_TRUE(frames_of(observer, "turn_liveness").empty());
    advance(10s);
    liveness.set_session_id("sess-1");
    // Pings fall due at 10 s and 20 s; the one at 30 s is not reached, so two are expected.
    advance(15s);  // 25 s in all
    const auto pings = frames_of(observer, "turn_liveness");
    ASSERT_EQ(pings.size(), 2u);
    // The ping at 10 s went out before the session id was set.
    EXPECT_EQ(pings[0].session_id, std::nullopt);
    EXPECT_EQ(pings[1].session_id, "sess-1");
    EXPECT_EQ(pings[1].agent_index, 2u);
    EXPECT_EQ(pings[1].turn_id, "turn-1");
    EXPECT_EQ(pings[1].started_at, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(*pings[1].payload, OrderedJson::object());
  }
  // Liveness stops first, then the turn is reported completed.
  advance(60s);
  // A ping task still alive would have added frames from 30 s on during the extra 60 s.
  const auto all = observer.snapshot();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().kind, "turn_completed");
  EXPECT_EQ(frames_of(observer, "turn_liveness").size(), 2u);
  const auto& done = all.back();
  EXPECT_EQ(done.turn_id, "turn-1");
  EXPECT_EQ(done.channel_id, "5a1c0de0-0000-4000-8000-00000000c0de");
  EXPECT_EQ(done.session_id, std::nullopt);
  EXPECT_EQ(done.started_at, std::nullopt);
  EXPECT_EQ(*done.payload, OrderedJson::object());
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(LivenessTest, NoPingsWithoutAnObserverOrWithAZeroInterval) {
  auto observer = ObserverHandle::in_process();
  {
    LivenessGuard off(ex(), observer, 0, 0s, {}, clock);
    LivenessGuard unobserved(ex(), std::nullopt, 0, 10s, {}, clock);
    TurnCompletionGuard silent(std::nullopt, 0, "t", std::nullopt);
    // Long enough for ten pings at 10 s, had the guard without an observer sent them.
    advance(100s);
  }
  run();
  EXPECT_TRUE(observer.snapshot().empty());
  // The idle ping tasks ended with their guards.
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(LivenessTest, AMovedCompletionGuardFiresOnce) {
  auto observer = ObserverHandle::in_process();
  {
    TurnCompletionGuard first(observer, std::nullopt, "t", std::nullopt);
    // Both guards are destroyed at the end of the scope, but only the second still holds the
    // observer.
    TurnCompletionGuard second(std::move(first));
  }
  EXPECT_EQ(frames_of(observer, "turn_completed").size(), 1u);
}

}  // namespace
}  // namespace vorn::acp
