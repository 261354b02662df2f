#pragma once
// A periodic timer armed once for its whole life. Its ticks keep to an
// Interval's schedule (the first at `first`, then one a period, a late one
// taken as its missed-tick rule says), but where waiting on an Interval
// sets a timer for every tick, a Ticker holds one periodic alarm of its
// clock (on the steady clock a timerfd): a stream of ticks, 50 a second for
// paced audio, costs a wake-up each and no timer set up.
//
//   async::Ticker ticks(ex, clock, 20ms, clock.now(), async::MissedTicks::Skip);
//   auto due = co_await ticks.tick();  // nullopt: the wait was cancelled
//
// A receiving end (select.hpp): async::recv(ticks) as a select input. Its
// waits run on the executor it was made with.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

class Ticker {
 public:
  // MissedTicks::Delay moves the schedule off the alarm's grid: not taken.
  Ticker(const asio::any_io_executor& ex, Clock& clock, Clock::duration period, Clock::time_point first,
         MissedTicks missed = MissedTicks::Burst);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  Clock::duration period() const { return schedule_.period(); }
  Clock::time_point next_due() const { return schedule_.next_due(); }

  // Waits for the next tick; the instant it was due, or nullopt when the
  // wait was cancelled.
  awaitable<std::optional<Clock::time_point>> tick();

  // The receiving-end protocol: a due tick, or Empty.
  [[nodiscard]] vorn::Result<Clock::time_point, RecvError> try_recv();
  void watch(detail::WaitNode& n);
  void unwatch(detail::WaitNode& n);

 private:
  struct Watchers {
    std::mutex m;
    detail::WaitList list;
  };
  Interval schedule_;
  // Shared with the alarm's function, which may outlive a wait.
  std::shared_ptr<Watchers> watchers_;
  std::unique_ptr<PeriodicAlarm> alarm_;
};

}  // namespace vorn::platform::async
