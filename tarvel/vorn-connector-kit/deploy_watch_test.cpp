#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::sandbox_connector {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Rig {
  platform::time::ManualClock clock;
  std::vector<std::string> lines;
  DeployWatch watch(std::uint64_t budget) {
    return DeployWatch(clock, budget, [this](const std::string& line) { lines.push_back(line); });
  }
};

// One pace for the whole deploy: a line 5 s after its start and then every
// 30 s, whichever wait (a pause, a call in flight) is going on, counted from
// the deploy's start rather than from that wait's.
TEST(DeployWatch, OneProgressLineForTheWholeDeploy) {
  Rig rig;
  auto watch = rig.watch(600);
  watch.pause("a", seconds(2));
  watch.pause("a", seconds(2));
  EXPECT_TRUE(rig.lines.empty());
  watch.pause("a", seconds(2));
  watch.waiting_for("a");  // 6 s
  rig.clock.sleep(seconds(20));
  watch.waiting_for("the answer of b");  // 26 s: not due
  rig.clock.sleep(seconds(10));
  watch.waiting_for("the answer of b");  // 36 s
  watch.waiting_for("the answer of b");
  rig.clock.sleep(seconds(100));
  watch.waiting_for("c");  // 136 s: one line for the three that were due
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"waiting for a: 6s so far, at most 600s",
                                                 "waiting for the answer of b: 36s so far, at most 600s",
                                                 "waiting for c: 136s so far, at most 600s"}));
}

// A call gets what is left of the deadline, within its own bound, and never
// less than the floor: the check at the deadline and the kill after a
// failure still have time.
TEST(DeployWatch, ACallGetsWhatIsLeftOfTheDeadline) {
  struct Case {
    std::string name;
    std::uint64_t budget;
    std::chrono::nanoseconds after;
    milliseconds own;
    milliseconds limit;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"at the start: the call's own bound", 600, seconds(0), seconds(600), seconds(600), false},
      {"a short deadline", 100, seconds(0), seconds(600), seconds(100), false},
      {"what is left", 600, seconds(500), seconds(600), seconds(100), false},
      // A call given the rest of the deadline ends with it, not a hair before.
      {"what is left, rounded up", 600, seconds(500) + std::chrono::microseconds(400), seconds(600), seconds(100),
       false},
      {"near the end: the floor", 600, seconds(590), seconds(600), kCallFloor, false},
      {"past the deadline: the floor", 600, seconds(700), seconds(600), kCallFloor, true},
      {"a bound below the floor stays", 600, seconds(700), milliseconds(500), milliseconds(500), true},
      {"no deadline the clock can hold", UINT64_MAX, seconds(1000000), seconds(600), seconds(600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(c.budget);
    rig.clock.sleep(c.after);
    EXPECT_EQ(watch.call_limit(c.own), c.limit);
    EXPECT_EQ(watch.expired(), c.expired);
    EXPECT_EQ(watch.deadline().has_value(), c.budget != UINT64_MAX);
  }
}

// The line's bound is the budget, or the end of a call given a limit past
// it: what the deploy may take at most.
TEST(DeployWatch, TheBoundShownCoversTheCallsGivenTheFloor) {
  Rig rig;
  auto watch = rig.watch(1);
  EXPECT_EQ(watch.call_limit(seconds(600)), kCallFloor);
  rig.clock.sleep(seconds(5));
  watch.waiting_for("an answer");
  auto longer = rig.watch(600);
  rig.clock.sleep(milliseconds(599500));
  EXPECT_EQ(longer.call_limit(seconds(600)), kCallFloor);
  rig.clock.sleep(seconds(10));
  longer.waiting_for("the last check");
  // A call given the rest of the deadline, a fraction of a millisecond
  // into it, ends with the deadline: the bound stays the budget.
  auto whole = rig.watch(600);
  rig.clock.sleep(std::chrono::microseconds(400));
  EXPECT_EQ(whole.call_limit(seconds(600)), seconds(600));
  rig.clock.sleep(seconds(5));
  whole.waiting_for("the sandbox");
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"waiting for an answer: 5s so far, at most 30s",
                                                 "waiting for the last check: 609s so far, at most 630s",
                                                 "waiting for the sandbox: 5s so far, at most 600s"}));
}

}  // namespace
}  // namespace vorn::sandbox_connector
