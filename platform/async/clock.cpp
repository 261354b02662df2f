#include "platform/async/clock.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/timerfd.h>

#include "platform/async/waiter.hpp"

namespace vorn::platform::async {
namespace {

class SteadyAlarm final : public Alarm {
 public:
  SteadyAlarm(const asio::any_io_executor& ex, Clock::time_point at, detail::Waiter& target)
      : timer_(ex, at), state_(std::make_shared<State>(&target)) {
    timer_.async_wait([st = state_](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lk(st->m);
      st->fired = true;
      if (st->target) st->target->notify();
    });
  }
  ~SteadyAlarm() override {
    {
      std::lock_guard lk(state_->m);
      state_->target = nullptr;
    }
    timer_.cancel();
  }
  bool fired() const override { return state_->fired; }

 private:
  struct State {
    explicit State(detail::Waiter* t) : target(t) {}
    std::mutex m;
    detail::Waiter* target;
    std::atomic<bool> fired{false};
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

timespec to_timespec(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<std::time_t>(s.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count())};
}

// A timerfd on the process's monotonic clock (std::chrono::steady_clock's),
// set once with its period: no timer is set again, a period costs a wake-up and
// its read, and the wait's completion resumes its coroutine directly. Where no
// timerfd can be had (descriptors run out), a steady timer set for each
// instant does the same job.
class SteadyPeriodic final : public PeriodicAlarm {
 public:
  SteadyPeriodic(const asio::any_io_executor& ex, Clock::time_point first, Clock::duration period)
      : period_(period), next_(first) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0) {
      itimerspec spec{};
      spec.it_interval = to_timespec(period);
      // Zero would disarm it: an instant already past fires at once.
      spec.it_value = to_timespec(std::max(first.time_since_epoch(), Clock::duration(1)));
      if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
        fd_.emplace(ex, fd);
        return;
      }
      ::close(fd);
    }
    timer_.emplace(ex);
  }

  awaitable<bool> wait() override {
    if (!fd_) co_return co_await wait_timer();
    // The read is the wait: the event loop tries it at once (the count was
    // taken last period: EAGAIN, cheaper than the epoll_ctl a bare wait for
    // readiness costs each time) and then reads the count when the kernel
    // says it is there.
    std::uint64_t expirations = 0;
    auto [ec, n] = co_await fd_->async_read_some(asio::buffer(&expirations, sizeof expirations), use_nothrow);
    co_return !ec && n >= sizeof(std::uint64_t);
  }

 private:
  awaitable<bool> wait_timer() {
    timer_->expires_at(next_);
    auto [ec] = co_await timer_->async_wait(use_nothrow);
    if (ec) co_return false;
    const auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
    co_return true;
  }

  Clock::duration period_;
  Clock::time_point next_;
  std::optional<asio::posix::stream_descriptor> fd_;
  std::optional<asio::steady_timer> timer_;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, time_point at, detail::Waiter& target) override {
    return std::make_unique<SteadyAlarm>(ex, at, target);
  }
  std::unique_ptr<PeriodicAlarm> set_periodic(const asio::any_io_executor& ex, time_point first,
                                              duration period) override {
    return std::make_unique<SteadyPeriodic>(ex, first, period);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at) override {
    return cv.wait_until(lock, at) == std::cv_status::timeout;
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// ---------------------------------------------------------------------------

struct ManualClock::Entry final : Alarm {
  Entry(ManualClock* c, detail::Waiter* t) : clock(c), target(t) {}
  Entry(ManualClock* c, duration p) : clock(c), period(p) {}
  ~Entry() override {
    std::lock_guard lk(clock->m_);
    if (armed) clock->alarms_.erase(it);
  }
  bool fired() const override { return fired_flag; }

  ManualClock* clock;
  // A periodic alarm has a period, goes back into the alarms each time it
  // fires, and notifies the waiter of its wait, if one waits.
  detail::Waiter* target = nullptr;
  duration period{};
  std::multimap<time_point, Entry*>::iterator it;
  bool armed = false;
  std::atomic<bool> fired_flag{false};
};

namespace {

class ManualPeriodic final : public PeriodicAlarm {
 public:
  ManualPeriodic(asio::any_io_executor ex, std::unique_ptr<ManualClock::Entry> entry, std::mutex& m)
      : ex_(std::move(ex)), entry_(std::move(entry)), m_(&m) {}
  ~ManualPeriodic() override = default;

  awaitable<bool> wait() override {
    detail::Waiter w(ex_);
    {
      std::lock_guard lk(*m_);
      if (entry_->fired_flag.exchange(false)) co_return true;
      entry_->target = &w;
    }
    for (;;) {
      const bool woken = co_await w.wait();
      std::lock_guard lk(*m_);
      if (!woken || entry_->fired_flag.exchange(false)) {
        entry_->target = nullptr;
        co_return woken;
      }
    }
  }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<ManualClock::Entry> entry_;
  std::mutex* m_;
};

}  // namespace

ManualClock::ManualClock() : ManualClock(time_point(std::chrono::hours(1000))) {}
ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

std::unique_ptr<Alarm> ManualClock::set_alarm(const asio::any_io_executor&, time_point at, detail::Waiter& target) {
  auto e = std::make_unique<Entry>(this, &target);
  std::lock_guard lk(m_);
  ++set_;
  if (at <= now_) {
    e->fired_flag = true;
    target.notify();
  } else {
    e->it = alarms_.emplace(at, e.get());
    e->armed = true;
  }
  return e;
}

std::unique_ptr<PeriodicAlarm> ManualClock::set_periodic(const asio::any_io_executor& ex, time_point first,
                                                         duration period) {
  if (period <= duration::zero()) invariant::fail("a periodic alarm needs a positive period");
  auto e = std::make_unique<Entry>(this, period);
  std::lock_guard lk(m_);
  ++set_;
  e->it = alarms_.emplace(first, e.get());
  e->armed = true;
  fire_due_locked();
  return std::make_unique<ManualPeriodic>(ex, std::move(e), m_);
}

std::size_t ManualClock::alarms_set() const {
  std::lock_guard lk(m_);
  return set_;
}

// A thread in wait_until. `fired` is written under the clock's mutex;
// `told` under the waiter's, once advance() is done with the entry.
struct ManualClock::ThreadWait {
  std::condition_variable* cv;
  std::mutex* mutex;
  bool fired = false;
  bool told = false;
};

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at) {
  ThreadWait wait{&cv, lock.mutex()};
  std::multimap<time_point, ThreadWait*>::iterator entry;
  {
    std::lock_guard lk(m_);
    if (now_ >= at) return true;
    // Entered while `lock` is held: advance() takes that mutex before it
    // notifies, so the notification cannot come before the wait below.
    entry = thread_waits_.emplace(at, &wait);
    ++in_wait_;
  }
  cv.wait(lock);
  bool fired = false;
  {
    std::lock_guard lk(m_);
    fired = wait.fired;
    if (!fired) thread_waits_.erase(entry);
  }
  // advance() has taken the entry and may not have notified yet: it needs
  // `lock`'s mutex for that, and touches the entry until then.
  while (fired && !wait.told) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  // Counted out holding `lock`, so what the thread does next under it
  // comes before anything a caller that saw the count drop does under it.
  std::lock_guard lk(m_);
  --in_wait_;
  return fired;
}

std::size_t ManualClock::waiting_threads() const {
  std::lock_guard lk(m_);
  return in_wait_;
}

void ManualClock::fire_due_locked() {
  while (!alarms_.empty() && alarms_.begin()->first <= now_) {
    const time_point at = alarms_.begin()->first;
    Entry* e = alarms_.begin()->second;
    alarms_.erase(alarms_.begin());
    e->fired_flag = true;
    if (e->period > duration::zero()) {
      // One firing for all the periods that passed, as one wake-up of a
      // timerfd counts them all.
      time_point next = at + e->period;
      while (next <= now_) next += e->period;
      e->it = alarms_.emplace(next, e);
      if (e->target) e->target->notify();
      continue;
    }
    e->armed = false;
    e->target->notify();
  }
}

void ManualClock::advance(duration d) {
  std::vector<ThreadWait*> due;
  {
    std::lock_guard lk(m_);
    if (d > duration::zero()) now_ += d;
    fire_due_locked();
    while (!thread_waits_.empty() && thread_waits_.begin()->first <= now_) {
      ThreadWait* wait = thread_waits_.begin()->second;
      thread_waits_.erase(thread_waits_.begin());
      wait->fired = true;
      due.push_back(wait);
    }
  }
  for (ThreadWait* wait : due) {
    std::lock_guard lk(*wait->mutex);
    wait->cv->notify_all();
    wait->told = true;
  }
}

std::optional<ManualClock::time_point> ManualClock::next_alarm() const {
  std::lock_guard lk(m_);
  if (alarms_.empty()) return std::nullopt;
  return alarms_.begin()->first;
}

std::size_t ManualClock::alarms() const {
  std::lock_guard lk(m_);
  return alarms_.size();
}

void run_ready(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

void run_for(asio::io_context& ctx, ManualClock& clock, Clock::duration d) {
  const auto target = clock.now() + d;
  run_ready(ctx);
  for (;;) {
    const auto next = clock.next_alarm();
    if (!next || *next > target) break;
    clock.advance(*next - clock.now());
    run_ready(ctx);
  }
  clock.advance(target - clock.now());
  run_ready(ctx);
}

// ---------------------------------------------------------------------------

awaitable<bool> sleep_until(Clock& clock, Clock::time_point at) {
  if (clock.now() >= at) co_return true;
  detail::Waiter w(co_await asio::this_coro::executor);
  auto alarm = clock.set_alarm(w.executor(), at, w);
  for (;;) {
    if (!co_await w.wait()) co_return false;
    if (alarm->fired()) co_return true;
  }
}

awaitable<bool> sleep_for(Clock& clock, Clock::duration d) { return sleep_until(clock, clock.now() + d); }

// ---------------------------------------------------------------------------

Interval::Interval(Clock& clock, Clock::duration period, Clock::time_point first, MissedTicks missed)
    : clock_(&clock), period_(period), next_(first), missed_(missed) {
  if (period <= Clock::duration::zero()) invariant::fail("an interval needs a positive period");
}

Interval::Interval(Clock& clock, Clock::duration period, MissedTicks missed)
    : Interval(clock, period, clock.now(), missed) {}

std::optional<Clock::time_point> Interval::try_tick() {
  const auto now = clock_->now();
  if (now < next_) return std::nullopt;
  const auto due = next_;
  switch (missed_) {
    case MissedTicks::Burst:
      next_ += period_;
      break;
    case MissedTicks::Delay:
      next_ = now + period_;
      break;
    case MissedTicks::Skip:
      next_ += period_ * ((now - next_) / period_ + 1);
      break;
  }
  return due;
}

awaitable<std::optional<Clock::time_point>> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return t;
    if (!co_await sleep_until(*clock_, next_)) co_return std::nullopt;
  }
}

}  // namespace vorn::platform::async
