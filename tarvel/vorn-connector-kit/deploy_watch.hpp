#pragma once
// The one deadline of an E2B or Modal deploy, and what the operator is told
// while it waits. Every wait of the deploy reports through one watch: the
// pauses between its polls and every call in flight (an HTTP request, a
// sidecar run), so the progress line keeps its pace from the deploy's start
// to its end, whatever the deploy is blocked on, and never starts over.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::sandbox_connector {

// What a call made at or after the deadline may still take: the last check
// the deadline allows, the kill of a sandbox the deploy cannot use.
inline constexpr std::chrono::seconds kCallFloor{30};

class DeployWatch {
 public:
  using Clock = platform::time::Clock;
  using Steady = Clock::Steady;

  // The deadline is `budget_secs` from now; a budget the clock cannot hold
  // is no deadline.
  DeployWatch(const Clock& clock, std::uint64_t budget_secs, NoticeSink sink = notice_to_stderr);

  const Clock& clock() const { return clock_; }
  std::uint64_t budget_secs() const { return budget_secs_; }
  std::optional<Steady::time_point> deadline() const { return deadline_; }
  bool expired() const { return deadline_ && clock_.steady_now() >= *deadline_; }
  std::chrono::seconds elapsed() const;

  // The deploy waits for `what` now: writes "waiting for <what>: <elapsed>s
  // so far, at most <bound>s" when a line is due. The bound is the budget,
  // or the end of the longest call given a limit past it.
  void waiting_for(std::string_view what);
  // A pause between polls, reported as a wait for `what`.
  void pause(std::string_view what, Steady::duration pause);

  // How long a call made now may take: what is left of the deadline, but at
  // least kCallFloor, and never more than `own` (the call's own bound).
  std::chrono::milliseconds call_limit(std::chrono::milliseconds own);

 private:
  const Clock& clock_;
  std::uint64_t budget_secs_;
  Steady::time_point start_;
  std::optional<Steady::time_point> deadline_;
  // When the call given the latest end must be over.
  Steady::time_point latest_end_;
  WaitNotice notice_;
};

}  // namespace vorn::sandbox_connector
