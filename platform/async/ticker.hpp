#pragma once
// A periodic timer armed once for its whole life. Its ticks keep to an
// Interval's schedule (the first at `first`, then one a period, a late one
// taken as its missed-tick rule says), but where waiting on an Interval
// sets a timer for every tick, a Ticker holds one periodic alarm of its
// clock (on the steady clock a timerfd whose wait resumes the coroutine
// straight from the event loop): a stream of ticks, 50 a second for paced
// audio, costs a wake-up each and no timer set up.
//
//   async::Ticker ticks(ex, clock, 20ms, clock.now(), async::MissedTicks::Skip);
//   auto due = co_await ticks.tick();  // nullopt: the wait was cancelled
//
// Its waits run on the executor it was made with, one at a time.

#include <memory>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"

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

  // The due tick without waiting, if there is one.
  std::optional<Clock::time_point> try_tick() { return schedule_.try_tick(); }
  // Waits for the next tick; the instant it was due, or nullopt when the
  // wait was cancelled.
  awaitable<std::optional<Clock::time_point>> tick();

 private:
  Interval schedule_;
  std::unique_ptr<PeriodicAlarm> alarm_;
};

}  // namespace vorn::platform::async
