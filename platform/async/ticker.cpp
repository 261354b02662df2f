#include "platform/async/ticker.hpp"

#include "platform/invariant/invariant.hpp"

namespace vorn::platform::async {

Ticker::Ticker(const asio::any_io_executor& ex, Clock& clock, Clock::duration period, Clock::time_point first,
               MissedTicks missed)
    : schedule_(clock, period, first, missed) {
  if (missed == MissedTicks::Delay) invariant::fail("a ticker keeps to its grid: MissedTicks::Delay is not taken");
  alarm_ = clock.set_periodic(ex, first, period);
}

Ticker::~Ticker() = default;

awaitable<std::optional<Clock::time_point>> Ticker::tick() {
  for (;;) {
    if (auto due = schedule_.try_tick()) co_return due;
    // A firing the schedule has moved past (missed ticks skipped) only
    // brings the next look.
    if (!co_await alarm_->wait()) co_return std::nullopt;
  }
}

}  // namespace vorn::platform::async
