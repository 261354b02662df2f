/*
 * Checks which replay target is picked next and when its replay may start, on hand-built BgState
 * values and fixed instants, so no link, clock or coroutine runs. Each test changes a few fields
 * of one state and asks again, so its later expectations rest on the earlier assignments.
 */
#include "vorn-acp/src/relay/recovery/recovery.hpp"

#include <gtest/gtest.h>

namespace vorn::acp::relay::recovery_test {
namespace {

using namespace std::chrono_literals;
using recovery::Channel;
using recovery::Membership;

const Uuid kA = *Uuid::parse("0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
const Uuid kB = *Uuid::parse("1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
// An hour past the clock's epoch, which leaves room to step back from it, as the passed gate at t0
// - 1s does.
const Instant t0 = Instant{} + 1h;

// Makes the channel a replay candidate: subscription, filter and replay mark must all be there. An
// empty filter will do, since the entry's presence is what counts.
void subscribe(BgState& s, const Uuid& channel, UnixTime mark) {
  s.subscriptions[channel] = channel_sub_id(channel);
  s.channel_filters[channel] = {};
  s.channel_replay_from[channel] = mark;
}

TEST(TargetedReplay, NeverReplayedFirstThenLeastRecently) {
  BgState s;
  EXPECT_EQ(recovery::next_channel(s), std::nullopt);
  subscribe(s, kA, 100);
  subscribe(s, kB, 100);
  // Both marks are 100, so only the attempts decide: kB has none and goes before kA.
  s.last_recovery_attempt[channel_sub_id(kA)] = t0;
  EXPECT_EQ(recovery::next_channel(s), recovery::RecoveryTarget(Channel{kB}));
  s.last_recovery_attempt[channel_sub_id(kB)] = t0 + 5s;
  EXPECT_EQ(recovery::next_channel(s), recovery::RecoveryTarget(Channel{kA}));

  s.membership_wanted = true;
  s.membership_replay_from = 10;
  // Membership has no attempt recorded, so it goes ahead of both channels; once parked, it leaves
  // the turn to kA, whose attempt at t0 is older than kB's at t0 + 5s.
  EXPECT_EQ(recovery::next_channel(s), recovery::RecoveryTarget(Membership{}));
  s.membership_rate_limited = true;
  EXPECT_EQ(recovery::next_channel(s), recovery::RecoveryTarget(Channel{kA}));
}

TEST(TargetedReplay, ParkedOrUnfilteredChannelsAreNoCandidates) {
  struct Case {
    const char* what;
    void (*spoil)(BgState&);
  };
  const Case cases[] = {
      {"rate limited", [](BgState& s) { s.rate_limited_pending[kA] = t0; }},
      {"retrying", [](BgState& s) { s.resubscribe_retry.insert(kA); }},
      {"no filter", [](BgState& s) { s.channel_filters.erase(kA); }},
      {"unsubscribed", [](BgState& s) { s.subscriptions.erase(kA); }},
  };
  for (const auto& c : cases) {
    BgState s;
    subscribe(s, kA, 100);
    c.spoil(s);
    EXPECT_EQ(recovery::next_channel(s), std::nullopt) << c.what;
  }
  BgState m;
  m.membership_replay_from = 10;
  EXPECT_EQ(recovery::next_channel(m), std::nullopt) << "membership not wanted";
}

TEST(TargetedReplay, DeadlineIsTheLaterOfPauseAndGate) {
  BgState s;
  EXPECT_EQ(recovery::replay_deadline(s, t0), std::nullopt);
  subscribe(s, kA, 100);
  // With neither pause nor gate in force, the deadline is the `now` passed in.
  EXPECT_EQ(recovery::replay_deadline(s, t0), t0);
  s.recovery_not_before = t0 + 5s;
  EXPECT_EQ(recovery::replay_deadline(s, t0), t0 + 5s);
  s.rate_limit_gate = t0 + 20s;
  EXPECT_EQ(recovery::replay_deadline(s, t0), t0 + 20s);
  s.rate_limit_gate = t0 - 1s;
  EXPECT_EQ(recovery::replay_deadline(s, t0), t0 + 5s);
  EXPECT_FALSE(s.rate_limit_gate.has_value()) << "a passed gate is cleared";

  // An odd capacity rounds up (5 gives 3), and a queue of one slot still asks for one free slot,
  // not zero.
  const std::pair<std::size_t, std::size_t> rooms[] = {{256, 128}, {1, 1}, {5, 3}, {2, 1}};
  for (const auto& [capacity, room] : rooms) EXPECT_EQ(recovery::replay_room(capacity), room) << capacity;
}

}  // namespace
}  // namespace vorn::acp::relay::recovery_test
