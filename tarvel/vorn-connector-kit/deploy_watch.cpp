#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/time/deadline.hpp"

namespace vorn::sandbox_connector {

DeployWatch::DeployWatch(const Clock& clock, std::uint64_t budget_secs, NoticeSink sink)
    : clock_(clock),
      budget_secs_(budget_secs),
      start_(clock.steady_now()),
      latest_end_(start_),
      notice_(std::move(sink)) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Steady::time_point::max() - start_).count();
  if (budget_secs < static_cast<std::uint64_t>(room)) {
    deadline_ = start_ + std::chrono::seconds(static_cast<std::int64_t>(budget_secs));
  }
}

std::chrono::seconds DeployWatch::elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - start_);
}

void DeployWatch::waiting_for(std::string_view what) {
  const auto budget = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(budget_secs_, static_cast<std::uint64_t>(INT64_MAX))));
  const auto calls = std::chrono::ceil<std::chrono::seconds>(latest_end_ - start_);
  notice_.update(what, elapsed(), std::max(budget, calls));
}

void DeployWatch::pause(std::string_view what, Steady::duration pause) {
  waiting_for(what);
  clock_.sleep(pause);
}

std::chrono::milliseconds DeployWatch::call_limit(std::chrono::milliseconds own) {
  if (!deadline_) return own;
  const auto now = clock_.steady_now();
  const std::chrono::milliseconds floor = std::min<std::chrono::milliseconds>(own, kCallFloor);
  const auto left = platform::time::limit_until(*deadline_, now);
  const auto limit = std::clamp(left, floor, own);
  // Given the rest of the deadline, the call ends with it: the rounding up
  // does not take it past.
  latest_end_ = std::max(latest_end_, limit == left ? *deadline_ : now + limit);
  return limit;
}

}  // namespace vorn::sandbox_connector
