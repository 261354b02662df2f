#include "vorn-acp/src/queue/carried_events.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace vorn::acp {
namespace {

const Uuid kCarriedChannel = *Uuid::parse("33333333-3333-4333-8333-333333333333");

std::string carried_id(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

// Event n of the channel, written at second n, taken in n-th.
QueuedEvent carried_event(int n) {
  QueuedEvent q;
  q.event.id = carried_id(n);
  q.event.created_at = static_cast<std::uint64_t>(n);
  q.channel_id = kCarriedChannel;
  q.arrival = static_cast<std::uint64_t>(n);
  return q;
}

FlushBatch batch_of(std::initializer_list<int> ns) {
  FlushBatch b;
  b.channel_id = kCarriedChannel;
  for (int n : ns) b.events.push_back(BatchEvent::from(carried_event(n)));
  return b;
}

std::vector<std::string> ids_of(const std::vector<BatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<QueuedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.id);
  return out;
}

std::vector<std::string> ids(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(carried_id(n));
  return out;
}

TEST(CarriedEventsTest, ThePromptTakesWhatWasOfferedBeforeItAndNothingAfter) {
  CarriedEvents record(batch_of({0}), 2);
  EXPECT_EQ(record.offer(carried_event(1)), CarriedEvents::Offer::Joined);
  EXPECT_EQ(ids_of(record.follow_ups()), ids({1}));
  EXPECT_EQ(record.offer(carried_event(2)), CarriedEvents::Offer::Joined);
  EXPECT_EQ(record.offer(carried_event(3)), CarriedEvents::Offer::NoRoom);
  EXPECT_EQ(ids_of(record.take_for_prompt()), ids({1, 2}));
  EXPECT_EQ(record.offer(carried_event(4)), CarriedEvents::Offer::PromptWritten);
  EXPECT_TRUE(record.take_for_prompt().empty());  // written once
  for (int n : {0, 1, 2}) EXPECT_EQ(record.state_of(carried_id(n)), CarriedState::InPrompt) << n;
  EXPECT_FALSE(record.state_of(carried_id(3)));
}

// No newer event is steered while one the turn carries is not in its
// prompt: before the prompt is written, while a steer waits for its answer,
// for good once one was refused, and never after the prompt ended.
TEST(CarriedEventsTest, ASteerWaitsUntilEveryEventIsInThePrompt) {
  CarriedEvents record(batch_of({0}), 50);
  EXPECT_FALSE(record.may_steer());
  (void)record.take_for_prompt();
  EXPECT_TRUE(record.may_steer());
  record.steer_sent(carried_event(1));
  EXPECT_FALSE(record.may_steer());
  record.steer_answered(carried_id(1), true);
  EXPECT_TRUE(record.may_steer());
  record.steer_sent(carried_event(2));
  record.steer_answered(carried_id(2), false);
  EXPECT_FALSE(record.may_steer());
  record.steer_answered(carried_id(2), true);  // answered once: the refusal stands
  EXPECT_EQ(record.state_of(carried_id(2)), CarriedState::SteerRefused);
  EXPECT_FALSE(record.may_steer());

  CarriedEvents ended(batch_of({0}), 50);
  (void)ended.take_for_prompt();
  ended.prompt_ended(false);
  EXPECT_FALSE(ended.may_steer());
}

// Each event's fate by where it stood when the prompt was over for good.
TEST(CarriedEventsTest, SettlingGivesEachEventItsFate) {
  struct Case {
    const char* name;
    bool prompt_written;
    bool finished;
    std::vector<std::string> delivered;
    std::vector<std::string> with_prompt;
    std::vector<std::string> back;
  };
  // Batch 0 and 2; follow-up 1 offered; steers 5 (injected), 4 (refused),
  // 3 (never answered), 6 (injected after the prompt ended).
  const Case cases[] = {
      {"prompt finished", true, true, ids({0, 2, 1, 5}), {}, ids({3, 4, 6})},
      {"prompt not finished", true, false, {}, ids({0, 1, 2, 5}), ids({3, 4, 6})},
      {"prompt never written", false, false, {}, ids({0, 2}), ids({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarriedEvents record(batch_of({0, 2}), 50);
    ASSERT_EQ(record.offer(carried_event(1)), CarriedEvents::Offer::Joined);
    if (c.prompt_written) {
      (void)record.take_for_prompt();
      record.steer_sent(carried_event(5));
      record.steer_answered(carried_id(5), true);
      record.steer_sent(carried_event(4));
      record.steer_answered(carried_id(4), false);
      record.steer_sent(carried_event(3));
      record.steer_sent(carried_event(6));
    }
    record.prompt_ended(c.finished);
    record.steer_answered(carried_id(6), true);  // too late for the prompt
    auto settled = record.settle();
    EXPECT_EQ(settled.delivered, c.delivered);
    EXPECT_EQ(ids_of(settled.with_prompt.events), c.with_prompt);
    EXPECT_EQ(settled.with_prompt.channel_id, kCarriedChannel);
    EXPECT_EQ(ids_of(settled.back), c.back);
    auto again = record.settle();
    EXPECT_TRUE(again.delivered.empty() && again.with_prompt.events.empty() && again.back.empty());
  }
}

// An earlier cancelled turn's events ride again with the batch, and stay
// apart from its new events when the prompt does not finish.
TEST(CarriedEventsTest, ReDeliveredEventsStayApartFromTheNewOnes) {
  FlushBatch batch = batch_of({3});
  batch.cancelled_events.push_back(BatchEvent::from(carried_event(1)));
  CarriedEvents record(batch, 49);
  (void)record.take_for_prompt();
  record.prompt_ended(false);
  auto settled = record.settle();
  EXPECT_EQ(ids_of(settled.with_prompt.events), ids({3}));
  EXPECT_EQ(ids_of(settled.with_prompt.cancelled_events), ids({1}));
}

}  // namespace
}  // namespace vorn::acp
