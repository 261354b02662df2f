#pragma once
// Time as the primitives see it. Every timer, sleep, deadline, interval and
// time limit reads a Clock, so that tests run them on a ManualClock that
// they move forward themselves, without sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/asio.hpp"

namespace vorn::platform::async {

namespace detail {
class Waiter;
}

// Due: notifies its target once the alarm time has come; destroying the
// alarm before that cancels it.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Set before the target is notified.
  virtual bool fired() const = 0;
};

// Due again and again: fires at its first instant and then once a period,
// until destroyed. wait() completes at the next firing, or at once when it
// fired since the last wait (however many periods passed meanwhile).
class PeriodicAlarm {
 public:
  virtual ~PeriodicAlarm() = default;
  // True when it fired; false when the wait was cancelled. One wait at a
  // time, on the executor the alarm was set on.
  virtual awaitable<bool> wait() = 0;
};

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Notifies `target` once `at` has come. `ex` is the executor of the
  // waiting coroutine.
  virtual std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, time_point at, detail::Waiter& target) = 0;
  // Fires at `first` and every `period` after it. Set once for its whole
  // life, where an alarm a tick would be set for each instant: the steady
  // clock's is a timerfd that the kernel re-arms, whose wait resumes the
  // waiting coroutine straight from the event loop.
  virtual std::unique_ptr<PeriodicAlarm> set_periodic(const asio::any_io_executor& ex, time_point first,
                                                      duration period) = 0;
  // For a thread rather than a coroutine: waits on `cv`, whose mutex
  // `lock` holds, until it is notified or `at` has come (as
  // std::condition_variable::wait_until does). True when `at` has come;
  // false also on a spurious wake-up, so the caller looks again at what it
  // waits for.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at) = 0;
};

// The process's monotonic clock (std::chrono::steady_clock).
Clock& steady_clock();

// A clock that stands still until advanced. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant (not the epoch, so that
  // `now() - 1h` stays representable).
  ManualClock();
  explicit ManualClock(time_point start);

  time_point now() const override;
  std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, time_point at, detail::Waiter& target) override;
  std::unique_ptr<PeriodicAlarm> set_periodic(const asio::any_io_executor& ex, time_point first,
                                              duration period) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at) override;

  // Moves time forward by `d` and fires the alarms that became due. Their
  // coroutines resume when their executor runs next; see run_for() to run
  // them as time passes. Threads whose wait_until became due are woken
  // before it returns.
  void advance(duration d);
  // The earliest alarm still set, if any (waiting threads not counted).
  std::optional<time_point> next_alarm() const;
  std::size_t alarms() const;
  // Alarms set so far, each periodic one counted once.
  std::size_t alarms_set() const;
  // Threads in wait_until now. A thread woken by advance() counts until it
  // holds its lock again, so once the count has dropped, whatever the thread
  // did next under that lock (deciding what its wake-up means) is done by
  // the time the caller takes the lock.
  std::size_t waiting_threads() const;

  struct Entry;
  struct ThreadWait;

 private:
  void fire_due_locked();

  mutable std::mutex m_;
  time_point now_;
  std::size_t set_ = 0;
  std::multimap<time_point, Entry*> alarms_;
  std::multimap<time_point, ThreadWait*> thread_waits_;
  std::size_t in_wait_ = 0;
  friend struct Entry;
};

// Runs `ctx`'s ready handlers, then moves `clock` forward by `d` one alarm
// at a time, running the handlers that each alarm makes ready before the
// next one, so a chain of timers fires in order as it would in real time.
void run_for(asio::io_context& ctx, ManualClock& clock, Clock::duration d);
// Runs `ctx`'s ready handlers (restarting it if it was stopped).
void run_ready(asio::io_context& ctx);

// Suspends until `at` (or for `d`). True when the time came, false when the
// wait was cancelled.
awaitable<bool> sleep_until(Clock& clock, Clock::time_point at);
awaitable<bool> sleep_for(Clock& clock, Clock::duration d);

// What an Interval does with ticks it could not deliver on time.
enum class MissedTicks {
  Burst,  // deliver them at once, one after another, then keep the schedule
  Delay,  // the next tick comes one period after the late one was taken
  Skip,   // drop them; the next tick is the next one on the schedule
};

// A periodic timer. Each tick is taken once, by tick() or by a select input
// (async::tick); the value is the instant the tick was due.
class Interval {
 public:
  // The first tick is due at `first`.
  Interval(Clock& clock, Clock::duration period, Clock::time_point first, MissedTicks missed = MissedTicks::Burst);
  // The first tick is due at once.
  Interval(Clock& clock, Clock::duration period, MissedTicks missed = MissedTicks::Burst);

  Clock& clock() const { return *clock_; }
  Clock::duration period() const { return period_; }
  Clock::time_point next_due() const { return next_; }

  // Takes the due tick without waiting.
  std::optional<Clock::time_point> try_tick();
  // Waits for the next tick; nullopt when the wait was cancelled.
  awaitable<std::optional<Clock::time_point>> tick();

 private:
  Clock* clock_;
  Clock::duration period_;
  Clock::time_point next_;
  MissedTicks missed_;
};

}  // namespace vorn::platform::async
