// The follow-ups of a turn that has not written its prompt: offered until
// the prompt takes them (or the prompt is full), then refused; what the turn
// did not take, and everything for a turn that never reported back, goes
// back once.
#include "vorn-acp/src/queue/follow_ups.hpp"

#include <gtest/gtest.h>

namespace vorn::acp {
namespace {

const Uuid kFollowUpChannel = *Uuid::parse("33333333-3333-4333-8333-333333333333");

QueuedEvent follow_up(int n) {
  QueuedEvent e;
  e.event.id = std::string(63, '0') + std::to_string(n);
  e.event.content = "message " + std::to_string(n);
  e.channel_id = kFollowUpChannel;
  return e;
}

std::vector<std::string> follow_up_contents(const auto& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.content);
  return out;
}

TEST(FollowUpsTest, ThePromptTakesWhatCameBeforeItAndNothingAfter) {
  FollowUps f(2);
  EXPECT_EQ(f.offer(follow_up(1)), FollowUps::Offer::Joined);
  EXPECT_EQ(follow_up_contents(f.peek()), (std::vector<std::string>{"message 1"}));
  EXPECT_EQ(f.offer(follow_up(2)), FollowUps::Offer::Joined);
  EXPECT_EQ(f.offer(follow_up(3)), FollowUps::Offer::NoRoom);
  EXPECT_EQ(follow_up_contents(f.take_for_prompt()), (std::vector<std::string>{"message 1", "message 2"}));
  EXPECT_EQ(f.offer(follow_up(4)), FollowUps::Offer::PromptWritten);
  EXPECT_TRUE(f.take_for_prompt().empty());
  EXPECT_TRUE(f.untaken().empty());  // the prompt carries them
  // A turn that never reported back loses nothing it took.
  EXPECT_EQ(follow_up_contents(f.everything()), (std::vector<std::string>{"message 1", "message 2"}));
  EXPECT_TRUE(f.everything().empty());
}

TEST(FollowUpsTest, ATurnThatNeverPromptedHandsItsFollowUpsBackOnce) {
  FollowUps f(5);
  EXPECT_EQ(f.offer(follow_up(1)), FollowUps::Offer::Joined);
  EXPECT_EQ(follow_up_contents(f.untaken()), (std::vector<std::string>{"message 1"}));
  EXPECT_EQ(f.offer(follow_up(2)), FollowUps::Offer::PromptWritten);
  EXPECT_TRUE(f.untaken().empty());
  EXPECT_TRUE(f.take_for_prompt().empty());
  EXPECT_TRUE(f.everything().empty());

  FollowUps none(0);
  EXPECT_EQ(none.offer(follow_up(1)), FollowUps::Offer::NoRoom);
}

}  // namespace
}  // namespace vorn::acp
