#pragma once

// Test support of the sandbox connectors' deploy tests, linked only by them:
// a table of deploys, each against a world its case sets up on a fresh rig.

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::sandbox_connector::testing {

// A deploy's case: how it sets up the rig, its answer (the id, or the
// error), the calls the rig's fakes noted and the sandboxes left alive.
template <class Rig>
struct DeployCase {
  std::string name;
  std::function<void(Rig&)> setup;
  std::string result;
  std::vector<std::string> calls;
  std::vector<std::string> live;
};

// The ids of the sandboxes in `world`, sorted: what a rig's `live()` gives.
template <class Sandboxes>
std::vector<std::string> sorted_ids(const Sandboxes& world) {
  std::vector<std::string> out;
  for (const auto& s : world) out.push_back(s.id);
  std::ranges::sort(out);
  return out;
}

// The calls a deploy that answered `result` made: a case's, then the check
// by id of the sandbox it named, which comes last before every ok reply.
template <class Rig, class Answer>
std::vector<std::string> with_answer_check(const Rig& rig, const Answer& result, std::vector<std::string> calls) {
  if (!result) return calls;
  // A connector may ask about more than the sandbox (its harness too).
  auto check = rig.answer_check(*result);
  if constexpr (std::is_convertible_v<decltype(check), std::string>) {
    calls.push_back(std::move(check));
  } else {
    calls.insert(calls.end(), check.begin(), check.end());
  }
  return calls;
}

// Runs each case on a fresh `Rig`, which gives `run()` (the deploy),
// `calls()`, `live()` (the ids left alive, sorted) and `answer_check(id)`
// (the call that asks about one sandbox by id). `check_calls` stands in for
// comparing the calls with the case's (given with the answer's check), for
// a table whose cases check them in ways of their own.
template <class Rig>
void run_deploy_cases(
    const std::vector<DeployCase<Rig>>& cases,
    const std::function<void(const Rig&, const DeployCase<Rig>&, const std::vector<std::string>&)>& check_calls = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.result);
    const auto calls = with_answer_check(rig, r, c.calls);
    if (check_calls) {
      check_calls(rig, c, calls);
    } else {
      EXPECT_EQ(rig.calls(), calls);
    }
    EXPECT_EQ(rig.live(), c.live);
  }
}

}  // namespace vorn::sandbox_connector::testing
