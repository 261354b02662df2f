/*
 * Checks that limit_until rounds up, gives zero for deadlines already reached and copes with
 * extreme time points. The time points are built from numbers, so no test reads the clock or
 * waits.
 */
#include "platform/time/deadline.hpp"

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace vorn::platform::time {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// 1000001ns is one nanosecond over a millisecond and must give 2ms; exact milliseconds stay as
// they are.
TEST(LimitUntil, RoundsTheTimeLeftUp) {
  const Steady::time_point now{1000h};
  struct Case {
    Steady::duration left;
    std::chrono::milliseconds limit;
  } cases[] = {
      {0ns, 0ms}, {-1ns, 0ms},      {-5s, 0ms},        {1ns, 1ms},     {999us, 1ms},
      {1ms, 1ms}, {1000001ns, 2ms}, {299600us, 300ms}, {300ms, 300ms}, {75s, 75000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_until(now + c.left, now), c.limit) << c.left.count() << " ns left";
}

TEST(LimitUntil, FarDeadlinesDoNotOverflow) {
  const Steady::time_point now{1000h};
  // Subtracting `now` from the minimum would overflow, so zero must come from the comparison
  // alone.
  EXPECT_EQ(limit_until(Steady::time_point::min(), now), 0ms);
  EXPECT_EQ(limit_until(Steady::time_point::max(), now),
            std::chrono::ceil<std::chrono::milliseconds>(Steady::time_point::max() - now));
}

// A limit started at `now` never ends before the deadline, and ends less
// than a millisecond after it, whatever fraction of a millisecond is left.
TEST(LimitUntil, ALimitStartedNowEndsAtTheDeadline) {
  // A fixed seed, so a failing draw can be repeated.
  std::mt19937_64 random(56);
  // From one nanosecond to one hour; starting at 1 keeps the deadline after `now`.
  std::uniform_int_distribution<std::int64_t> nanos(1, 3'600'000'000'000);
  for (int i = 0; i < 10000; ++i) {
    const Steady::time_point now{std::chrono::nanoseconds(nanos(random))};
    const Steady::time_point deadline = now + std::chrono::nanoseconds(nanos(random));
    const auto limit = limit_until(deadline, now);
    ASSERT_GE(now + limit, deadline) << (deadline - now).count() << " ns left";
    ASSERT_LT(now + limit - deadline, 1ms) << (deadline - now).count() << " ns left";
  }
}

}  // namespace
}  // namespace vorn::platform::time
