#pragma once
// Internal to platform/async: the one suspension point every primitive is
// built on. A coroutine that must wait creates a Waiter, hooks WaitNodes
// into the wait lists of the primitives it watches, and awaits wait(); a
// primitive that changes state calls notify() on the waiters in its lists.
// The waiter then looks again at what it watches, so nothing is handed over
// through the wake-up itself: an abandoned wait never takes an item.

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/async/asio.hpp"
#include "platform/invariant/invariant.hpp"

namespace vorn::platform::async::detail {

class Waiter {
 public:
  explicit Waiter(asio::any_io_executor ex);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }

  // Wakes the coroutine in wait(), or the next wait() at once. Any thread.
  void notify();

  // Completes when notify() has been called since the previous wait() ended:
  // true. False when the wait was cancelled (the awaiting task is aborted, or
  // lost a race). While it waits it counts as outstanding work of the
  // executor, as Asio's own operations do. One wait at a time.
  awaitable<bool> wait();

  struct Pending;

 private:
  friend struct Pending;
  void cancel();

  asio::any_io_executor ex_;
  std::mutex m_;
  bool notified_ = false;
  std::unique_ptr<Pending> pending_;
};

// A waiter's entry in one primitive's wait list; guarded by that primitive's
// mutex. `want` and `granted` serve primitives that hand out slots in turn.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  std::size_t want = 0;
  bool granted = false;
  // The list the node is in, and the mutex that guards it (none for lists
  // of one executor). A node whose frame is destroyed mid-wait (its task
  // dropped with the executor) takes itself out of its list, so no later
  // notify reaches freed memory.
  class WaitList* list = nullptr;
  std::mutex* guard = nullptr;
  ~WaitNode();
};

// First-in first-out list of nodes; the caller holds the owner's mutex.
class WaitList {
 public:
  void push_back(WaitNode& n);
  void remove(WaitNode& n);
  WaitNode* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  void notify_all() const;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Hooking a node into (or out of) a primitive's list under its mutex.
template <class Mutex>
void link(Mutex& m, WaitList& list, WaitNode& n) {
  std::lock_guard lk(m);
  if constexpr (std::is_same_v<Mutex, std::mutex>) n.guard = &m;
  list.push_back(n);
}
template <class Mutex>
void unlink(Mutex& m, WaitList& list, WaitNode& n) {
  std::lock_guard lk(m);
  list.remove(n);
}

// A shared handle on a primitive's state that counts its copies in one of
// the state's fields and calls `OnLast` (under the state's mutex `m`) when
// the last copy goes. Constructed from a reference already counted.
template <class State, std::size_t State::* Count, void (State::*OnLast)()>
class CountedRef {
 public:
  CountedRef() = default;
  explicit CountedRef(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CountedRef(const CountedRef& o) : st_(o.st_) { add(); }
  CountedRef(CountedRef&&) noexcept = default;
  CountedRef& operator=(const CountedRef& o) {
    if (this != &o) {
      release();
      st_ = o.st_;
      add();
    }
    return *this;
  }
  CountedRef& operator=(CountedRef&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~CountedRef() { release(); }

  State* operator->() const { return st_.get(); }
  explicit operator bool() const { return st_ != nullptr; }
  const std::shared_ptr<State>& shared() const { return st_; }
  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (--((*st_).*Count) == 0) ((*st_).*OnLast)();
    }
    st_.reset();
  }

 private:
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++((*st_).*Count);
  }
  std::shared_ptr<State> st_;
};

}  // namespace vorn::platform::async::detail
