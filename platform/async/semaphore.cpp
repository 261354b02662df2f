/*
 * Keeps a count of free permits and a queue of sleeping coroutines in one shared state, and
 * changes both only under its mutex. An acquirer runs claim, and if nothing is free it queues a
 * node from its own coroutine frame and sleeps. A returned permit is handed over by marking the
 * front node granted, which the woken coroutine finds on its next claim. Each permit shares
 * ownership of the state, so it can be given back after the Semaphore is gone.
 */
#include "platform/async/semaphore.hpp"

#include <mutex>
#include <utility>

#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

namespace detail {
struct SemaphoreState {
  explicit SemaphoreState(std::size_t n) : available(n) {}
  std::mutex m;
  std::size_t available;
  bool closed = false;
  WaitList waiters;

  // Call with m held. Handing out permits before the lock drops means an open semaphore is never
  // left with both a free permit and a waiter: with two waiters and one returned permit, available
  // goes 1, 0 and the second waiter stays queued.
  void grant_locked() {
    if (closed) {
      waiters.notify_all();
      return;
    }
    while (WaitNode* n = waiters.front()) {
      if (available == 0) break;
      --available;
      n->granted = true;
      waiters.remove(*n);
      n->waiter->notify();
    }
  }
  void give_back() {
    std::lock_guard lk(m);
    ++available;
    grant_locked();
  }
};
}  // namespace detail

std::string AcquireError::message() const {
  switch (kind) {
    case NoPermit:
      return "no permit free";
    case Closed:
      return "semaphore closed";
    case Timeout:
      return "timed out waiting for a permit";
    case Cancelled:
      return "cancelled";
  }
  return "semaphore closed";
}

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
// The source is left with a null st_, so its destructor gives nothing back.
SemaphorePermit::SemaphorePermit(SemaphorePermit&&) noexcept = default;
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}
SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (!st_) return;
  st_->give_back();
  st_.reset();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

vorn::Result<SemaphorePermit, AcquireError> Semaphore::try_acquire() {
  std::lock_guard lk(st_->m);
  if (st_->closed) return std::unexpected(AcquireError::Closed);
  if (st_->available == 0) return std::unexpected(AcquireError::NoPermit);
  --st_->available;
  return SemaphorePermit(st_);
}

awaitable<vorn::Result<SemaphorePermit, AcquireError>> Semaphore::acquire() { return acquire_until(nullptr, {}); }

awaitable<vorn::Result<SemaphorePermit, AcquireError>> Semaphore::acquire_for(Clock& clock, Clock::duration limit) {
  // Not a coroutine itself, so the deadline counts from this call, not from when the result is
  // awaited.
  return acquire_until(&clock, clock.now() + limit);
}

namespace {
enum class Claim { Granted, Closed, Waiting };

Claim claim(detail::SemaphoreState& st, detail::WaitNode& node) {
  std::lock_guard lk(st.m);
  // Checked before closed, so a waiter granted a permit just before close still receives it.
  if (node.granted) return Claim::Granted;
  if (st.closed) {
    st.waiters.remove(node);
    return Claim::Closed;
  }
  if (!node.linked) {
    if (st.waiters.empty() && st.available > 0) {
      --st.available;
      return Claim::Granted;
    }
    node.guard = &st.m;
    st.waiters.push_back(node);
  }
  return Claim::Waiting;
}

void abandon(detail::SemaphoreState& st, detail::WaitNode& node) {
  std::lock_guard lk(st.m);
  st.waiters.remove(node);
  // A grant can land between the last claim and this lock; the permit goes to the next waiter, or
  // it would be lost.
  if (node.granted) {
    node.granted = false;
    ++st.available;
    st.grant_locked();
  }
}
}  // namespace

awaitable<vorn::Result<SemaphorePermit, AcquireError>> Semaphore::acquire_until(Clock* clock, Clock::time_point at) {
  const auto st = st_;
  detail::Waiter w(co_await asio::this_coro::executor);
  detail::WaitNode node;
  node.waiter = &w;
  std::unique_ptr<Alarm> alarm;
  for (;;) {
    const Claim c = claim(*st, node);
    if (c == Claim::Granted) co_return SemaphorePermit(st);
    if (c == Claim::Closed) co_return std::unexpected(AcquireError::Closed);
    if (clock) {
      // Set only once a wait is needed. Claim runs first on each pass, so a zero limit still takes
      // a free permit.
      if (!alarm) alarm = clock->set_alarm(w.executor(), at, w);
      if (alarm->fired()) {
        abandon(*st, node);
        co_return std::unexpected(AcquireError::Timeout);
      }
    }
    if (!co_await w.wait()) {
      abandon(*st, node);
      co_return std::unexpected(AcquireError::Cancelled);
    }
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(st_->m);
  return st_->available;
}

void Semaphore::close() {
  std::lock_guard lk(st_->m);
  st_->closed = true;
  st_->grant_locked();
}

}  // namespace vorn::platform::async
