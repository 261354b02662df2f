#include "platform/async/clock.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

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

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> set_alarm(const asio::any_io_executor& ex, time_point at, detail::Waiter& target) override {
    return std::make_unique<SteadyAlarm>(ex, at, target);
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
  ~Entry() override {
    std::lock_guard lk(clock->m_);
    if (armed) clock->alarms_.erase(it);
  }
  bool fired() const override { return fired_flag; }

  ManualClock* clock;
  detail::Waiter* target;
  std::multimap<time_point, Entry*>::iterator it;
  bool armed = false;
  std::atomic<bool> fired_flag{false};
};

ManualClock::ManualClock() : ManualClock(time_point(std::chrono::hours(1000))) {}
ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

std::unique_ptr<Alarm> ManualClock::set_alarm(const asio::any_io_executor&, time_point at, detail::Waiter& target) {
  auto e = std::make_unique<Entry>(this, &target);
  std::lock_guard lk(m_);
  if (at <= now_) {
    e->fired_flag = true;
    target.notify();
  } else {
    e->it = alarms_.emplace(at, e.get());
    e->armed = true;
  }
  return e;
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
    Entry* e = alarms_.begin()->second;
    alarms_.erase(alarms_.begin());
    e->armed = false;
    e->fired_flag = true;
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
