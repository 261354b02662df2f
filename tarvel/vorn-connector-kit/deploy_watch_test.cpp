#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::sandbox_connector {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2023-11-14T22:13:20Z on the wall clock when a rig starts.
constexpr std::int64_t kUnixStart = 1700000000;

struct Rig {
  platform::time::ManualClock clock{{kUnixStart, 0}};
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

// The budget holds the clean-up: the deploy's own work ends a call's time
// (30 s, or a quarter of a smaller budget) before it. A call while the
// deploy works gets what is left of that, at least a call's time; a
// clean-up call gets what is left of the budget, at least 2 s. So a call
// that hangs at any moment, and the kill after it, end within the budget
// and 2 s.
TEST(DeployWatch, ACallGetsWhatIsLeftOfTheDeadline) {
  struct Case {
    std::string name;
    std::uint64_t budget;
    std::chrono::nanoseconds after;
    bool cleaning;
    milliseconds own;
    milliseconds limit;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"at the start: the work's share", 600, seconds(0), false, seconds(600), seconds(570), false},
      {"within the call's own bound", 600, seconds(0), false, seconds(100), seconds(100), false},
      {"a budget of 40: a quarter held back", 40, seconds(0), false, seconds(600), seconds(30), false},
      {"what is left", 600, seconds(500), false, seconds(600), seconds(70), false},
      // A call given the rest of the deadline ends with it, not a hair before.
      {"what is left, rounded up", 600, seconds(500) + std::chrono::microseconds(400), false, seconds(600), seconds(70),
       false},
      {"near the deadline: a call's time", 600, seconds(560), false, seconds(600), kCallFloor, false},
      {"past it: what the budget has left, as for the clean-up", 40, seconds(31), false, seconds(600), seconds(9),
       true},
      // Once the budget is spent no call starts, and one made just before
      // its end is cut to what is left.
      {"past it at the end: none", 40, seconds(45), false, seconds(600), milliseconds(0), true},
      {"clean-up: what the budget has left", 40, seconds(31), true, seconds(600), seconds(9), true},
      {"clean-up near the end: what is left", 40, seconds(39) + milliseconds(700), true, seconds(600),
       milliseconds(300), true},
      {"clean-up at the end: none", 40, seconds(40), true, seconds(600), milliseconds(0), true},
      {"a bound of its own past the end: none", 600, seconds(700), true, milliseconds(500), milliseconds(0), true},
      {"a budget of 1", 1, seconds(0), false, seconds(600), milliseconds(750), false},
      {"no deadline the clock can hold", UINT64_MAX, seconds(1000000), false, seconds(600), seconds(600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(c.budget);
    rig.clock.sleep(c.after);
    if (c.cleaning) watch.clean_up();
    EXPECT_EQ(watch.call_limit(c.own), c.limit);
    EXPECT_EQ(watch.expired(), c.expired);
    EXPECT_EQ(watch.deadline().has_value(), c.budget != UINT64_MAX);
  }
}

// The bound shown is the budget from the first line to the last, whatever
// the calls were given.
TEST(DeployWatch, TheBoundShownNeverGrows) {
  Rig rig;
  auto watch = rig.watch(40);
  for (int s = 0; s < 50; ++s) {
    (void)watch.call_limit(seconds(600));
    if (s == 35) watch.clean_up();
    watch.pause("an answer", seconds(1));
  }
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_EQ(rig.lines[0], "waiting for an answer: 5s so far, at most 40s");
  EXPECT_EQ(rig.lines[1], "waiting for an answer: 35s so far, at most 40s");
}

// Every deploy ranks the sandboxes alike, whatever order a list gives:
// times as instants (services write as many fraction digits as needed),
// ties by id.
TEST(Convergence, RanksSandboxesAsEveryDeployDoes) {
  struct Case {
    std::string name;
    std::vector<Listed> listed;
    std::vector<std::string> ranked;
  };
  const std::vector<Case> cases = {
      {"C, A, B by start time",
       {{"C", "2024-03-01T00:00:00Z"}, {"A", "2024-01-01T00:00:00Z"}, {"B", "2024-02-01T00:00:00Z"}},
       {"A", "B", "C"}},
      {"fraction digits: instants, not texts",
       {{"x", "2024-01-01T00:00:00.5Z"},
        {"y", "2024-01-01T00:00:00Z"},
        {"z", "2024-01-01T00:00:00.123Z"},
        {"w", "2024-01-01T00:00:00.12Z"}},
       {"y", "w", "z", "x"}},
      {"an offset is an instant too", {{"a", "2024-01-01T00:30:00Z"}, {"b", "2024-01-01T01:00:00+01:00"}}, {"b", "a"}},
      {"equal times by id", {{"Y", "2024-01-01T00:00:00Z"}, {"X", "2024-01-01T00:00:00.000Z"}}, {"X", "Y"}},
      {"a time that does not read: before read ones, by its text",
       {{"r", "2020-01-01T00:00:00Z"}, {"v", "soon"}, {"u", "later"}},
       {"u", "v", "r"}},
      // A list that leaves a time out cannot be ranked by time: all by id.
      {"one without a time: all by id",
       {{"m", "2020-01-01T00:00:00Z"}, {"k", std::nullopt}, {"z", "2019-01-01T00:00:00Z"}},
       {"k", "m", "z"}},
      {"none with a time: by id", {{"sb-9", std::nullopt}, {"sb-10", std::nullopt}}, {"sb-10", "sb-9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = c.listed;
    std::ranges::sort(listed, [](const Listed& a, const Listed& b) { return a.id < b.id; });
    do {
      auto shuffled = listed;
      rank_sandboxes(shuffled);
      std::vector<std::string> ids;
      for (const auto& x : shuffled) ids.push_back(x.id);
      EXPECT_EQ(ids, c.ranked);
    } while (std::ranges::next_permutation(listed, [](const Listed& a, const Listed& b) { return a.id < b.id; }).found);
  }
}

std::string at(int seconds_after_start, int millis = 0) {
  platform::time::FormatOptions ms;
  ms.fraction_digits = 3;
  return platform::time::format_rfc3339(
      platform::time::Timestamp{kUnixStart + seconds_after_start, static_cast<std::uint32_t>(millis) * 1000000u}, ms);
}

// A list is decided on only once it has caught up: it shows the deploy's
// own sandbox (unless that is known gone) and when each sandbox was made.
TEST(Convergence, ADeployDecidesOnlyOnAListThatHasCaughtUp) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_EQ(race.read({}).kind, Kind::Empty) << "nothing made yet: nothing to wait for";
  EXPECT_TRUE(race.creating());
  race.made("own");
  auto behind = race.read({{"other", at(-1)}});
  EXPECT_EQ(behind.kind, Kind::Behind);
  EXPECT_TRUE(behind.own_missing);
  EXPECT_EQ(behind.lacks, "does not show sandbox own");
  auto no_time = race.read({{"own", at(0)}, {"other", std::nullopt}, {"new", std::nullopt}});
  EXPECT_EQ(no_time.kind, Kind::Behind);
  EXPECT_FALSE(no_time.own_missing);
  EXPECT_EQ(no_time.lacks, "shows sandbox new without the time it was made, so it cannot be ranked")
      << "the time an earlier list gave other stands";
  auto kept = race.read({{"own", at(0)}, {"other", at(-1)}, {"new", at(1)}});
  ASSERT_EQ(kept.kind, Kind::Kept);
  EXPECT_EQ(kept.ranked.front().id, "other");

  // Own gone: a list without it has caught up; one that still shows it
  // (and any gone one) skips it.
  race.gone("own");
  race.gone("new");
  EXPECT_FALSE(race.own().has_value());
  const auto without_own = race.read({});
  ASSERT_EQ(without_own.kind, Kind::Kept) << "other was not seen gone";
  EXPECT_EQ(without_own.ranked.size(), 1U);
  race.gone("other");
  EXPECT_EQ(race.read({{"own", at(0)}, {"other", at(-1)}, {"new", at(1)}}).kind, Kind::Empty);
}

// An answer is final once the list has stood long enough for a racing
// deploy's sandbox to show: for one another deploy made, from when this
// deploy first saw it, twice as long as the list took to show this
// deploy's own, at least two polls, at most a call's time; for its own,
// from its create, twice that lag and at least one poll (a lone deploy
// answers on the second list after its create); at once for a sandbox
// made longer ago than a call's time and the settling time.
TEST(Convergence, AnAnswerIsFinalOnceTheListHasStood) {
  struct Case {
    std::string name;
    std::uint64_t budget;
    int missing_reads;  // lists that did not show own, a second apart
    seconds settle;     // a found one's, from when it was first seen
    seconds own_wait;   // own's, from its create
  };
  const std::vector<Case> cases = {
      {"shown at once", 600, 0, seconds(4), seconds(2)},
      {"shown after 3 s: twice that", 600, 3, seconds(6), seconds(6)},
      {"a lag past a call's time: a call's time", 600, 20, seconds(30), seconds(30)},
      {"a small budget: its quarter", 8, 0, seconds(2), seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(c.budget);
    Convergence race(watch, seconds(2));
    EXPECT_TRUE(race.creating());
    race.made("own");
    for (int i = 0; i < c.missing_reads; ++i) {
      EXPECT_EQ(race.read({}).kind, Convergence::Reading::Kind::Behind);
      rig.clock.sleep(seconds(1));
    }
    EXPECT_EQ(race.settle_time(), std::chrono::duration_cast<Convergence::Steady::duration>(
                                      c.missing_reads > 0 ? std::min(seconds(4), c.settle) : c.settle))
        << "the lag is known only once own shows";
    const auto since_create = seconds(c.missing_reads);
    // Made ahead of this clock: its time says nothing of its age.
    const auto mine = at(100);
    const auto first = race.read({{"own", mine}});
    EXPECT_EQ(race.settle_time(), c.settle);
    EXPECT_EQ(race.settled(first), since_create >= c.own_wait);
    if (since_create < c.own_wait) {
      rig.clock.sleep(c.own_wait - since_create - milliseconds(1));
      EXPECT_FALSE(race.settled(race.read({{"own", mine}})));
      rig.clock.sleep(milliseconds(1));
    }
    EXPECT_TRUE(race.settled(race.read({{"own", mine}})));
    // Another deploy's sandbox, made a second ago and ranked first: from
    // when this deploy first saw it.
    const Listed a{"a", at(static_cast<int>(rig.clock.now_unix() - kUnixStart) - 1)};
    const auto other = race.read({{"own", mine}, a});
    ASSERT_EQ(other.ranked.front().id, "a");
    EXPECT_FALSE(race.settled(other));
    rig.clock.sleep(c.settle - milliseconds(1));
    EXPECT_FALSE(race.settled(race.read({{"own", mine}, a})));
    rig.clock.sleep(milliseconds(1));
    EXPECT_TRUE(race.settled(race.read({{"own", mine}, a})));
  }
  // Made long ago: past any race. Each list by a deploy of its own.
  const auto settled_alone = [](const Listed& only) {
    Rig rig;
    auto watch = rig.watch(600);
    Convergence race(watch, seconds(2));
    return race.settled(race.read({only}));
  };
  EXPECT_TRUE(settled_alone({"old", at(-34)}));
  EXPECT_FALSE(settled_alone({"young", at(-34, 1)}));
  EXPECT_FALSE(settled_alone({"ahead", at(+60)})) << "a time ahead of this clock tells nothing";
}

// A found sandbox whose harness does not run counts as abandoned a call's
// time after this deploy first saw it, whatever time the service wrote: a
// peer's clock skewed early must not make a fresh one look old.
TEST(Convergence, AFoundSandboxIsAbandonedACallsTimeAfterItWasFirstSeen) {
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  const auto t0 = rig.clock.steady_now();
  (void)race.read({{"young", at(-10)}, {"old", at(-3600)}, {"ahead", at(60)}, {"unread", "soon"}});
  rig.clock.sleep(seconds(5));
  for (const char* id : {"young", "old", "ahead", "unread"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(race.abandoned_at({id, at(-3600)}), t0 + seconds(30));
  }
  EXPECT_EQ(race.abandoned_at({"unseen", at(-3600)}), rig.clock.steady_now() + seconds(30));
  Rig small;
  auto short_watch = small.watch(40);
  Convergence quick(short_watch, seconds(2));
  (void)quick.read({{"x", at(-20)}});
  EXPECT_EQ(quick.abandoned_at({"x", at(-20)}), small.clock.steady_now() + seconds(10));
}

// A deploy whose own attempt came to nothing reads an empty list again for
// the settling time: the racing deploy that ended its sandbox keeps one.
TEST(Convergence, ALostAttemptWaitsForTheRacersSandboxForTheSettlingTime) {
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_FALSE(race.awaiting_racer());
  race.lost("sandbox x was killed");
  EXPECT_TRUE(race.awaiting_racer());
  rig.clock.sleep(seconds(4));
  EXPECT_FALSE(race.awaiting_racer());
  EXPECT_EQ(race.lost_reason().value_or(""), "sandbox x was killed");
}

// A list that leaves a sandbox's time out is waited on for the settling
// time, as the time may come; then the sandboxes are ranked by id. A lone
// sandbox needs no rank: it is decided on at once.
TEST(Convergence, ASandboxWithoutATimeIsRankedByIdOnceItHasStood) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_TRUE(race.creating());
  race.made("sb-b");
  EXPECT_EQ(race.read({{"sb-b", std::nullopt}}).kind, Kind::Kept) << "alone";
  EXPECT_EQ(race.read({{"sb-b", std::nullopt}, {"sb-a", at(0)}}).kind, Kind::Behind);
  rig.clock.sleep(seconds(3));
  EXPECT_EQ(race.read({{"sb-b", std::nullopt}, {"sb-a", at(0)}}).kind, Kind::Behind) << "first seen 3 s ago";
  rig.clock.sleep(seconds(1));
  auto ranked = race.read({{"sb-a", at(5)}, {"sb-b", std::nullopt}});
  ASSERT_EQ(ranked.kind, Kind::Kept);
  EXPECT_EQ(ranked.ranked.front().id, "sb-a");
  race.ran("sb-a");
  EXPECT_TRUE(race.outranked());
}

// A failing deploy may kill its own sandbox only when a list read since it
// was made showed a better-ranked one that it saw run and that is not known
// gone.
TEST(Convergence, OwnIsOutrankedOnlyByALiveBetterOne) {
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_FALSE(race.outranked()) << "nothing made";
  EXPECT_TRUE(race.creating());
  race.made("own");
  (void)race.read({{"own", at(0)}, {"late", at(1)}});
  EXPECT_FALSE(race.outranked()) << "own ranks first";
  (void)race.read({{"own", at(0)}, {"early", at(-1)}});
  EXPECT_FALSE(race.outranked()) << "the better one was not seen to run: it may be replaced";
  race.ran("early");
  EXPECT_TRUE(race.outranked());
  (void)race.read({{"own", at(0)}});
  EXPECT_TRUE(race.outranked()) << "a later list that no longer shows it lags: it is not taken back";
  (void)race.read({{"own", at(0)}, {"early", at(-1)}});
  race.gone("early");
  EXPECT_FALSE(race.outranked()) << "the better one is gone";
  (void)race.read({{"own", at(0)}, {"idle", at(-3)}, {"second", at(-2)}});
  EXPECT_FALSE(race.outranked()) << "none ahead has run";
  race.ran("second");
  EXPECT_TRUE(race.outranked()) << "one ahead runs, though the first does not";
  race.made("again");
  EXPECT_FALSE(race.outranked()) << "a list before this sandbox proves nothing about it";
}

// Before a failing deploy leaves its own sandbox, a list read then tells
// whether a better-ranked one stands: read again a second after a read
// that fails, a list that has not caught up or one that shows own first
// before it has stood, for three calls' time at most.
TEST(Convergence, AFailingDeployReadsTheListOnceMoreBeforeItLeavesItsOwn) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::vector<Listed>>> answers;  // none: the read fails; the last repeats
    bool outranked;
    int reads;
  };
  const std::vector<Case> cases = {
      {"own first: read until the list has stood a poll since the create",
       {std::vector<Listed>{{"own", at(0)}, {"late", at(1)}}},
       false,
       3},
      {"an earlier one", {std::vector<Listed>{{"own", at(0)}, {"early", at(-1)}}}, true, 1},
      {"after two failed reads",
       {std::nullopt, std::nullopt, std::vector<Listed>{{"own", at(0)}, {"early", at(-1)}}},
       true,
       3},
      {"every read fails: read for three calls' time", {std::nullopt}, false, 91},
      // One that never runs (its deploy was killed before it started it) is
      // to be replaced, not kept: own is left.
      {"an earlier one that does not run: asked about for three calls' time",
       {std::vector<Listed>{{"own", at(0)}, {"idle", at(-1)}}},
       false,
       91},
      // Deploys that all fail must not keep one each behind a first one
      // whose harness never came.
      {"the first never runs, a later one before own does",
       {std::vector<Listed>{{"own", at(0)}, {"idle", at(-2)}, {"early", at(-1)}}},
       true,
       1},
      {"a list behind, then one that caught up",
       {std::vector<Listed>{{"early", at(-1)}}, std::vector<Listed>{{"own", at(0)}, {"early", at(-1)}}},
       true,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(600);
    Convergence race(watch, seconds(2));
    EXPECT_TRUE(race.creating());
    race.made("own");
    int reads = 0;
    const auto t0 = rig.clock.steady_now();
    std::vector<std::string> asked;
    const bool outranked = race.outranked_now(
        [&]() -> vorn::Result<std::vector<Listed>, std::string> {
          const auto& answer = c.answers[std::min(static_cast<std::size_t>(reads++), c.answers.size() - 1)];
          if (!answer) return std::unexpected(std::string("503"));
          return *answer;
        },
        [&](const std::string& id) {
          asked.push_back(id);
          return id != "idle";
        });
    EXPECT_EQ(outranked, c.outranked);
    EXPECT_EQ(reads, c.reads);
    if (c.outranked) {
      EXPECT_EQ(std::ranges::count_if(asked, [](const std::string& id) { return id != "idle"; }), 1)
          << "a better one is asked about until it is seen to run";
    }
    EXPECT_EQ(rig.clock.steady_now() - t0, seconds(c.reads - 1));
  }
  {
    // Failing late in a small budget: the last read begins a pause and a
    // clean-up call's time before the end, so the kill of own still fits.
    Rig late;
    const auto start = late.clock.steady_now();
    auto watch = late.watch(40);
    Convergence race(watch, seconds(2));
    EXPECT_TRUE(race.creating());
    race.made("own");
    late.clock.sleep(seconds(20));
    int reads = 0;
    EXPECT_FALSE(race.outranked_now(
        [&]() -> vorn::Result<std::vector<Listed>, std::string> {
          ++reads;
          return std::unexpected(std::string("503"));
        },
        [](const std::string&) { return true; }));
    EXPECT_EQ(reads, 18) << "at 20 s and each second until 37 s";
    EXPECT_EQ(late.clock.steady_now() - start, seconds(37));
  }
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_FALSE(race.outranked_now(
      []() -> vorn::Result<std::vector<Listed>, std::string> {
        ADD_FAILURE() << "nothing made: nothing to read for";
        return std::vector<Listed>{};
      },
      [](const std::string&) { return true; }));
}

// Duplicates are killed in rank order. A kill that fails is done when the
// service no longer has that sandbox live; else it is made again a second
// later, five times at most, each time only while the first still stands.
TEST(Convergence, ClearingDuplicatesEndsEachOrSaysWhichNot) {
  struct Case {
    std::string name;
    std::map<std::string, int> failing;  // kills that fail, by sandbox, before one that does not
    std::vector<std::string> still_live;
    bool live_check_fails;
    std::string result;
    std::vector<std::string> killed;
    bool first_ends = false;  // the first is gone once a kill has failed
    bool first_gone = false;  // the first is gone before the clearing
    std::chrono::seconds kill_takes{0};
  };
  const std::vector<Case> cases = {
      {"all killed", {}, {}, false, "", {"b", "c"}},
      {"a failed kill of one gone", {{"b", 9}}, {}, false, "", {"b", "c"}},
      {"a kill that fails twice", {{"b", 2}}, {"b"}, false, "", {"b", "b", "b", "c"}},
      {"a kill that keeps failing",
       {{"b", 9}},
       {"b"},
       false,
       "could not clear duplicate sandbox b: 503",
       {"b", "b", "b", "b", "b"}},
      {"a kill that keeps failing, no word on it",
       {{"c", 9}},
       {},
       true,
       "could not clear duplicate sandbox c: 503",
       {"b", "c", "c", "c", "c", "c"}},
      // A racer ended the first: b may be first now, and is left.
      {"the first ends while a kill fails", {{"b", 1}}, {"b"}, false, "", {"b"}, true},
      // A list that lags may show one a racer ended as first.
      {"the first is gone already", {}, {"b", "c"}, false, "", {}, false, true},
      // A kill that hung to the deadline: the next is not made, so the
      // deploy ends in its budget and leaves the rest to the others.
      {"the deadline passes in a kill",
       {},
       {"c"},
       false,
       "could not clear duplicate sandbox c: no time was left in the 600s budget",
       {"b"},
       false,
       false,
       seconds(570)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(600);
    Convergence race(watch, seconds(2));
    auto reading = race.read({{"c", at(2)}, {"a", at(0)}, {"b", at(1)}});
    std::vector<std::string> killed;
    auto failing = c.failing;
    bool first_ended = c.first_gone;
    auto kill = [&](const std::string& id) -> vorn::Result<void, std::string> {
      killed.push_back(id);
      rig.clock.sleep(c.kill_takes);
      if (failing[id]-- > 0) {
        first_ended = c.first_ends;
        return std::unexpected(std::string("503"));
      }
      return {};
    };
    auto live = [&](const std::string& id) -> vorn::Result<bool, std::string> {
      if (id == "a") return !first_ended;
      if (c.live_check_fails) return std::unexpected(std::string("429"));
      return std::ranges::find(c.still_live, id) != c.still_live.end();
    };
    auto cleared = race.clear_duplicates(reading, kill, live);
    EXPECT_EQ(cleared ? std::string() : cleared.error(), c.result);
    EXPECT_EQ(killed, c.killed);
    EXPECT_EQ(race.is_gone("a"), c.first_gone) << "a first the service no longer has live is noted so";
    EXPECT_EQ(race.is_gone("b"), c.result.find(" b:") == std::string::npos && !c.first_ends && !c.first_gone);
  }
}

// An ok reply names the one sandbox of a settled list once the service,
// asked about it by id right before the reply, says it stands, and never
// from a list read before the deploy last learnt of a sandbox gone.
TEST(Convergence, AnAnswerIsAskedAboutByIdRightBeforeTheReply) {
  using Standing = Convergence::Standing;
  struct Case {
    std::string name;
    Standing standing;
    bool gone_after_read;  // another sandbox noted gone after the list was read
    std::optional<std::string> answer;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"it stands", Standing::Stands, false, "a", true},
      {"a racer ended it after the list", Standing::Gone, false, std::nullopt, true},
      {"the check fails", Standing::Unsure, false, std::nullopt, true},
      {"a kill came after the list was read", Standing::Stands, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(600);
    Convergence race(watch, seconds(2));
    auto reading = race.read({{"a", at(0)}});
    if (c.gone_after_read) {
      rig.clock.sleep(milliseconds(1));
      race.gone("b");
    }
    std::vector<std::string> asked;
    const auto answer = race.answer(reading, [&](const std::string& id) {
      asked.push_back(id);
      return c.standing;
    });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    EXPECT_EQ(race.is_gone("a"), c.standing == Standing::Gone);
    if (c.standing == Standing::Gone) {
      // A list after it that still shows it may lag behind its end, or the
      // read by id behind its start: it is asked about again, for a call's
      // time; then it is left out.
      rig.clock.sleep(seconds(2));
      const auto again = race.read({{"a", at(0)}});
      ASSERT_EQ(again.kind, Convergence::Reading::Kind::Kept);
      EXPECT_EQ(race.answer(again, [](const std::string&) { return Standing::Gone; }), std::nullopt);
      rig.clock.sleep(seconds(28));
      EXPECT_EQ(race.read({{"a", at(0)}}).kind, Convergence::Reading::Kind::Empty);
    }
  }
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  const auto never = [](const std::string&) {
    ADD_FAILURE() << "only one sandbox is an answer";
    return Standing::Stands;
  };
  EXPECT_EQ(race.answer(race.read({{"a", at(0)}, {"b", at(1)}}), never), std::nullopt);
  EXPECT_EQ(race.answer(race.read({}), never), std::nullopt);
}

// A create refused for a held name is made again once no holder shows,
// after a wait that doubles with each refusal in a row, up to a call's
// time: a holder ended from outside frees the name, and the deadline, not
// the first refusals, ends the deploy.
TEST(Convergence, ARefusedNameIsTriedAgainAfterAGrowingWait) {
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  for (const int secs : {4, 8, 16, 30, 30}) {
    SCOPED_TRACE(secs);
    race.lost("409 Conflict", Convergence::Loss::Held);
    EXPECT_TRUE(race.name_held());
    EXPECT_TRUE(race.recreates());
    rig.clock.sleep(seconds(secs) - milliseconds(1));
    EXPECT_TRUE(race.awaiting_racer());
    rig.clock.sleep(milliseconds(1));
    EXPECT_FALSE(race.awaiting_racer());
    race.forget_loss();
  }
  EXPECT_TRUE(race.creating());
  race.made("sb");
  race.lost("409 Conflict", Convergence::Loss::Held);
  rig.clock.sleep(seconds(4));
  EXPECT_FALSE(race.awaiting_racer()) << "a create that went through starts the wait over";
}

// A lost attempt whose sandbox was ended from outside makes a new one once
// no racer's shows; one the image ended answers with its reason.
TEST(Convergence, ALossEndsWithItsReasonOrANewSandbox) {
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  race.lost("exited with 1");
  EXPECT_FALSE(race.recreates());
  race.lost("killed", Convergence::Loss::Recreate);
  EXPECT_TRUE(race.recreates());
  race.forget_loss();
  EXPECT_FALSE(race.lost_reason().has_value());
}

// What one list showed stays in the deploy's view until the deploy learns
// it gone: a later list that lags behind it does not take it back, so no
// answer rests on a list that hides a better-ranked one seen running.
TEST(Convergence, ALaterListThatLagsDoesNotTakeBackWhatOneShowed) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  EXPECT_TRUE(race.creating());
  race.made("own");
  const auto both = race.read({{"own", at(0)}, {"better", at(-1)}});
  ASSERT_EQ(both.kind, Kind::Kept);
  race.ran("better");
  EXPECT_TRUE(race.outranked());
  rig.clock.sleep(seconds(40));
  const auto lagging = race.read({{"own", std::nullopt}});
  ASSERT_EQ(lagging.kind, Kind::Kept);
  ASSERT_EQ(lagging.ranked.size(), 2U);
  EXPECT_EQ(lagging.ranked.front().id, "better");
  EXPECT_EQ(lagging.ranked.front().made, at(-1)) << "the time an earlier list gave ranks it";
  EXPECT_EQ(race.answer(lagging, [](const std::string&) { return Convergence::Standing::Stands; }), std::nullopt);
  EXPECT_TRUE(race.outranked());
  // Seen gone (here by its kill): out of the view.
  race.gone("better");
  const auto alone = race.read({{"own", at(0)}});
  ASSERT_EQ(alone.ranked.size(), 1U);
  EXPECT_EQ(alone.ranked.front().id, "own");
  EXPECT_FALSE(race.outranked());
}

// A read by id that does not find a sandbox a later list shows may come
// from a store behind the list: it is asked about again while lists show it,
// for a call's time from that answer. A kill this deploy made is not
// doubted.
TEST(Convergence, ANotFoundALaterListContradictsIsAskedAgain) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  (void)race.read({{"a", at(0)}, {"b", at(1)}});
  race.not_found("a");
  race.gone("b");
  EXPECT_TRUE(race.is_gone("a"));
  EXPECT_EQ(race.read({}).kind, Kind::Empty) << "no list shows it: gone";
  rig.clock.sleep(seconds(2));
  const auto shown = race.read({{"a", at(0)}, {"b", at(1)}});
  ASSERT_EQ(shown.kind, Kind::Kept);
  ASSERT_EQ(shown.ranked.size(), 1U);
  EXPECT_EQ(shown.ranked.front().id, "a");
  EXPECT_FALSE(race.is_gone("a"));
  // Not found again and again: the bound counts from the first answer.
  race.not_found("a");
  rig.clock.sleep(seconds(27));
  EXPECT_EQ(race.read({{"a", at(0)}}).kind, Kind::Kept);
  race.not_found("a");
  rig.clock.sleep(seconds(1));
  EXPECT_EQ(race.read({{"a", at(0)}}).kind, Kind::Empty);
  EXPECT_TRUE(race.is_gone("a"));
  // Gone by its kill after a read said not found: never doubted again.
  (void)race.read({{"c", at(2)}});
  race.not_found("c");
  race.gone("c");
  race.not_found("c");
  EXPECT_EQ(race.read({{"c", at(2)}}).kind, Kind::Empty);
}

// A list that lags behind the store keeps showing one a read by id has
// just not found: the deploy that asks about it again at once would make a
// list and a read by id per moment until the list catches up. It is asked
// about again a poll after the last such answer, own as well.
TEST(Convergence, AListContradictingANotFoundIsReadAgainAPollLater) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  ASSERT_TRUE(race.creating());
  race.made("m");
  (void)race.read({{"m", at(0)}, {"a", at(-1)}});
  race.not_found("a");
  const auto early = race.read({{"m", at(0)}, {"a", at(-1)}});
  EXPECT_EQ(early.kind, Kind::Behind);
  EXPECT_EQ(early.lacks, "shows sandbox a, which the service had just said was not found");
  EXPECT_TRUE(race.is_gone("a"));
  EXPECT_TRUE(race.read_again("the list"));
  const auto later = race.read({{"m", at(0)}, {"a", at(-1)}});
  ASSERT_EQ(later.kind, Kind::Kept);
  EXPECT_EQ(later.ranked.front().id, "a");
  race.not_found("m");
  rig.clock.sleep(seconds(1));
  EXPECT_EQ(race.read({{"m", at(0)}}).kind, Kind::Behind);
  EXPECT_FALSE(race.own());
  rig.clock.sleep(seconds(1));
  EXPECT_EQ(race.read({{"m", at(0)}}).kind, Kind::Kept);
  EXPECT_EQ(race.own(), "m");
  // A deploy that asks by id whenever a list shows it (and hears "not
  // found" each time) while the list lags for 10 s: one read by id a poll.
  (void)race.read({{"b", at(1)}});
  int by_id = 0;
  const auto until = rig.clock.steady_now() + seconds(10);
  for (int turn = 0; turn < 1000 && rig.clock.steady_now() < until; ++turn) {
    const auto reading = race.read({{"b", at(1)}});
    if (reading.kind == Kind::Behind) {
      ASSERT_TRUE(race.read_again("the list"));
      continue;
    }
    ++by_id;
    race.not_found("b");
  }
  EXPECT_EQ(by_id, 5);
}

// One this deploy made stays its own while lists show it, however long a
// read by id that lags behind the create does not find it.
TEST(Convergence, OwnShownByListsOutlastsANotFoundByIdOfAnyLength) {
  using Kind = Convergence::Reading::Kind;
  Rig rig;
  auto watch = rig.watch(600);
  Convergence race(watch, seconds(2));
  ASSERT_TRUE(race.creating());
  race.made("m");
  (void)race.read({{"m", at(0)}});
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    race.not_found("m");
    EXPECT_FALSE(race.own());
    rig.clock.sleep(seconds(2));
    EXPECT_FALSE(race.known_gone("m"));
    const auto shown = race.read({{"m", at(0)}});
    ASSERT_EQ(shown.kind, Kind::Kept);
    EXPECT_EQ(race.own(), "m");
    EXPECT_FALSE(shown.own_missing);
  }
  // A list that leaves it out ends it.
  race.not_found("m");
  EXPECT_EQ(race.read({}).kind, Kind::Empty);
  EXPECT_FALSE(race.own());
  // Its end ends it, whatever a list shows.
  race.gone("m");
  EXPECT_EQ(race.read({{"m", at(0)}}).kind, Kind::Empty);
  EXPECT_FALSE(race.own());
}

// One an earlier list showed that a later list leaves out may have ended,
// whatever a read by id that lags says: no reply rests on a list that does
// not itself show it, and once that doubt has held for the settling time
// (4 s here) with no list showing it again it counts as ended; a read by id
// that does not find it ends it at once, and a list that shows it again
// lifts the doubt.
TEST(Convergence, AListThatLeavesOneOutOutweighsAReadByIdThatFindsIt) {
  using Kind = Convergence::Reading::Kind;
  using Standing = Convergence::Standing;
  const auto stands = [](const std::string&) { return Standing::Stands; };
  struct Case {
    std::string name;
    bool own;
    bool shown_again;  // a list 2 s after the first that left it out shows it
    Standing by_id;
    std::vector<bool> ended;  // asked 0, 2 and 4 s after the first such list
  };
  const std::vector<Case> cases = {
      {"own, read by id as alive", true, false, Standing::Stands, {false, false, true}},
      {"own, the read by id fails", true, false, Standing::Unsure, {false, false, true}},
      {"own, not found by id", true, false, Standing::Gone, {true, true, true}},
      {"own, shown again", true, true, Standing::Stands, {false, false, false}},
      {"found, read by id as alive", false, false, Standing::Stands, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto watch = rig.watch(600);
    Convergence race(watch, seconds(2));
    if (c.own) {
      ASSERT_TRUE(race.creating());
      race.made("a");
    }
    const auto first = race.read({{"a", at(0)}});
    ASSERT_EQ(first.kind, Kind::Kept);
    EXPECT_FALSE(first.own_missing);
    rig.clock.sleep(seconds(30));
    const auto left_out = race.read({});
    ASSERT_EQ(left_out.kind, Kind::Kept) << "what an earlier list showed is not taken back";
    EXPECT_EQ(left_out.own_missing, c.own);
    EXPECT_EQ(race.answer(left_out, stands), std::nullopt) << "the list itself does not show it";
    for (std::size_t i = 0; i < c.ended.size(); ++i) {
      if (i > 0) {
        rig.clock.sleep(seconds(2));
        const auto later =
            race.read(c.shown_again && i == 1 ? std::vector<Listed>{{"a", at(0)}} : std::vector<Listed>{});
        if (c.shown_again && i == 1) EXPECT_EQ(race.answer(later, stands), "a");
      }
      EXPECT_EQ(race.ended("a", c.by_id), c.ended[i]) << i;
    }
    EXPECT_EQ(race.is_gone("a"), c.ended.back());
    if (c.ended.back()) EXPECT_EQ(race.read({}).kind, Kind::Empty);
  }
}

// A list that answers after the deadline (it hung for a call's time) leads
// to no create: what is made then could not be brought up or cleared.
TEST(Convergence, NoCreateOnceTheDeadlineHasPassed) {
  Rig rig;
  auto watch = rig.watch(40);
  Convergence race(watch, seconds(2));
  rig.clock.sleep(seconds(29));
  EXPECT_TRUE(race.creating());
  rig.clock.sleep(seconds(1));
  EXPECT_FALSE(race.creating());
  EXPECT_EQ(race.no_time_to_create(), "no sandbox of this agent runs, and the 40s budget left no time to create one");
}

}  // namespace
}  // namespace vorn::sandbox_connector
