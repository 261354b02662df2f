#include "platform/async/ticker.hpp"

#include <utility>

#include "platform/async/select.hpp"

namespace vorn::platform::async {

Ticker::Ticker(const asio::any_io_executor& ex, Clock& clock, Clock::duration period, Clock::time_point first,
               MissedTicks missed)
    : schedule_(clock, period, first, missed), watchers_(std::make_shared<Watchers>()) {
  if (missed == MissedTicks::Delay) invariant::fail("a ticker keeps to its grid: MissedTicks::Delay is not taken");
  alarm_ = clock.set_periodic(ex, first, period, [w = watchers_] {
    std::lock_guard lk(w->m);
    w->list.notify_all();
  });
}

Ticker::~Ticker() = default;

vorn::Result<Clock::time_point, RecvError> Ticker::try_recv() {
  if (auto due = schedule_.try_tick()) return *due;
  return std::unexpected(RecvError(RecvError::Empty));
}

void Ticker::watch(detail::WaitNode& n) { detail::link(watchers_->m, watchers_->list, n); }

void Ticker::unwatch(detail::WaitNode& n) { detail::unlink(watchers_->m, watchers_->list, n); }

awaitable<std::optional<Clock::time_point>> Ticker::tick() {
  auto got = co_await detail::receive(*this);
  if (!got) co_return std::nullopt;
  co_return *got;
}

}  // namespace vorn::platform::async
