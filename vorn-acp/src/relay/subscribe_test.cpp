/*
 * Checks the exact text of the REQ frames and the choice of start times. The functions under test
 * need no socket and take the clock as an argument, so fixed numbers give fixed results. Frames
 * are compared as strings, which makes key order and spacing part of what is checked.
 */
#include "vorn-acp/src/relay/subscribe.hpp"

#include <gtest/gtest.h>

namespace vorn::acp::relay::subscribe_test {
namespace {

// Written in upper case, while the expected frames hold it in lower case, both in the subscription
// id and in "#h".
const Uuid kChannel = *Uuid::parse("5F0C1A9E-2B7D-4C3A-9E1F-0A6B2C4D8E10");
const std::string kOwn(64, 'a');

TEST(SubscriptionFrames, ChannelRequestKeysInByteOrder) {
  EXPECT_EQ(
      channel_req_frame(kChannel, ChannelFilter{}, 995, kOwn),
      R"(["REQ","ch-5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10",{"#h":["5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10"],"since":995}])");
  EXPECT_EQ(
      channel_req_frame(kChannel, ChannelFilter{std::vector<std::uint32_t>{9, 40002}, true}, 0, kOwn),
      R"(["REQ","ch-5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10",{"#h":["5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10"],"#p":[")" +
          kOwn + R"("],"kinds":[9,40002],"since":0}])");
  // An empty kinds list must stay in the frame, unlike the unset one in the first case.
  EXPECT_EQ(
      channel_req_frame(kChannel, ChannelFilter{std::vector<std::uint32_t>{}, false}, 7, kOwn),
      R"(["REQ","ch-5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10",{"#h":["5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10"],"kinds":[],"since":7}])");
  EXPECT_EQ(membership_req_frame(695, kOwn),
            R"(["REQ","membership-notif",{"#p":[")" + kOwn + R"("],"kinds":[44100,44101],"since":695}])");
  EXPECT_EQ(observer_control_req_frame(1700000000, kOwn),
            R"(["REQ","agent-observer-control",{"#p":[")" + kOwn + R"("],"kinds":[24200],"since":1700000000}])");
}

TEST(SubscriptionFrames, StartTimes) {
  const std::pair<std::optional<UnixTime>, UnixTime> cases[] = {
      {3, 0},
      {5, 0},
      {6, 1},
      {1000, 995},
      {std::nullopt, 1700000000},
      // A start in the future (an event dated ahead) asks from now.
      {1700000000, 1699999995},
      {1700000100, 1699999995}};
  for (const auto& [start, want] : cases) EXPECT_EQ(request_since(start, 1700000000), want);
  EXPECT_EQ(request_since(std::nullopt, -3), 0);

  // One state is changed step by step, so each expectation also rests on the fields set before it.
  BgState s;
  EXPECT_EQ(membership_start(s), std::nullopt);
  s.startup_watermark = 100;
  EXPECT_EQ(membership_start(s), 100);
  s.membership_newest = 700;
  EXPECT_EQ(membership_start(s), 700);
  s.membership_replay_from = 500;
  EXPECT_EQ(membership_start(s), 500);
  // The replay mark is now later than the newest notification, so 700 wins.
  s.membership_replay_from = 900;
  EXPECT_EQ(membership_start(s), 700);
  // Without a newest notification the replay mark stands alone, and still goes before the
  // watermark of 100.
  s.membership_newest.reset();
  EXPECT_EQ(membership_start(s), 900);
}

}  // namespace
}  // namespace vorn::acp::relay::subscribe_test
