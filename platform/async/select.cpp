/*
 * Runs one wait over several inputs. It polls them once, and if none is ready arms them with a
 * shared Waiter, sleeps until notified and polls again, until one is ready or the wait is
 * cancelled. Inputs are then disarmed, and started coroutines must end before the index is
 * returned. Those coroutines and the clock alarms notify the same Waiter, so one loop serves them
 * all.
 */
#include "platform/async/select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "platform/async/waiter.hpp"

namespace vorn::platform::async {
namespace detail {

awaitable<std::size_t> select_core(BranchCore* const* inputs, std::size_t n, std::size_t start) {
  if (n > 64) invariant::fail("a select takes at most 64 inputs");
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For n = 3 the mask is
  // binary 111.
  const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  std::uint64_t quiet = 0;
  auto at = [&](std::size_t k) { return (start + k) % n; };

  // Most waits find an input ready: take it without arming anything.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = at(k);
    // An awaitable input has not been started yet, so polling it here could only say Pending.
    if (!inputs[i]->immediate()) continue;
    const PollState st = inputs[i]->poll();
    if (st == PollState::Ready) co_return i;
    if (st == PollState::Quiet) quiet |= std::uint64_t{1} << i;
  }
  if (quiet == all) invariant::fail("select: every input is disabled");

  // Cancellation arrives as a value from the waiter; the clean-up below
  // must still be able to wait for started inputs to end.
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  // With throwing off, a cancelled wait still reaches the disarming and settling below. The
  // caller's setting is restored before returning.
  co_await asio::this_coro::throw_if_cancelled(false);

  Waiter w(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(quiet & (std::uint64_t{1} << i))) inputs[i]->arm(w);
  }
  std::size_t won = cancelled_index;
  for (;;) {
    // The first pass runs after arming and before any wait, so a change that came between the
    // early poll and arm() is not missed.
    for (std::size_t k = 0; k < n && won == cancelled_index; ++k) {
      const std::size_t i = at(k);
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (quiet & bit) continue;
      const PollState st = inputs[i]->poll();
      if (st == PollState::Ready) {
        won = i;
      } else if (st == PollState::Quiet) {
        // The bit keeps this input out of later polls and out of the final disarm pass.
        quiet |= bit;
        inputs[i]->disarm();
      }
    }
    if (won != cancelled_index) break;
    if (quiet == all) invariant::fail("select: every input is disabled");
    // A false result means cancellation; won then still holds cancelled_index.
    if (!co_await w.wait()) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(quiet & (std::uint64_t{1} << i))) inputs[i]->disarm();
  }
  // Started inputs that lost were cancelled; they may hold references into
  // the caller's frame, so they end before the caller goes on.
  for (;;) {
    bool settled = true;
    for (std::size_t i = 0; i < n; ++i) settled = settled && inputs[i]->settled();
    if (settled) break;
    co_await w.wait();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return won;
}

void start_child(Waiter& w, awaitable<void> body, std::unique_ptr<Child>& child) {
  child = std::make_unique<Child>();
  child->waiter = &w;
  // The handler keeps a plain pointer, so the Child must outlive the coroutine; select_core
  // ensures this by waiting until settled() holds.
  Child* c = child.get();
  asio::co_spawn(w.executor(), std::move(body),
                 asio::bind_cancellation_slot(c->signal.slot(), [c](std::exception_ptr e) {
                   c->done = true;
                   c->error = e;
                   c->waiter->notify();
                 }));
}

void stop_child(std::unique_ptr<Child>& child) {
  // This only asks the coroutine to stop. Its completion handler sets done later.
  if (child && !child->done) child->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

DeadlineBranch::DeadlineBranch(Clock& clock, std::optional<Clock::time_point> at) : clock_(&clock), at_(at) {}
DeadlineBranch::DeadlineBranch(DeadlineBranch&&) noexcept = default;
DeadlineBranch::~DeadlineBranch() = default;

detail::PollState DeadlineBranch::poll() {
  if (!at_) return detail::PollState::Quiet;
  // The clock is asked as well, so a time already past is ready before any alarm is set.
  if ((alarm_ && alarm_->fired()) || clock_->now() >= *at_) return detail::PollState::Ready;
  return detail::PollState::Pending;
}

void DeadlineBranch::arm(detail::Waiter& w) {
  if (at_) alarm_ = clock_->set_alarm(w.executor(), *at_, w);
}

void DeadlineBranch::disarm() { alarm_.reset(); }

TickBranch::TickBranch(Interval* interval) : interval_(interval) {}
TickBranch::TickBranch(TickBranch&&) noexcept = default;
TickBranch::~TickBranch() = default;

detail::PollState TickBranch::poll() {
  if (!interval_) return detail::PollState::Quiet;
  // try_tick() uses up the tick, so its instant is kept for take(). select_core stops polling at
  // the first ready input, so a tick is used up only when it wins.
  if (auto t = interval_->try_tick()) {
    due_ = *t;
    return detail::PollState::Ready;
  }
  return detail::PollState::Pending;
}

void TickBranch::arm(detail::Waiter& w) {
  if (!interval_) return;
  alarm_ = interval_->clock().set_alarm(w.executor(), interval_->next_due(), w);
}

void TickBranch::disarm() { alarm_.reset(); }

}  // namespace vorn::platform::async
