#pragma once
// Multi-producer queues with one receiving end, first in first out per
// producer. Thread-safe; waits run on their coroutine's executor.
//
//   auto [tx, rx] = async::bounded<Command>(64);
//   co_await tx.send(cmd);              // waits for room
//   tx.try_send(cmd);                   // Full / Closed: the value comes back
//   auto room = co_await tx.reserve(8); // 8 slots at once, sent later
//   auto next = co_await rx.recv();     // Closed once every sender is gone
//
// The queue closes for the receiver when the last Sender is destroyed
// (after what is buffered has been received), and for senders when the
// Receiver is destroyed or calls close(). Slots are handed to waiting
// senders and reservations in the order they asked; try_send takes any free
// slot. Cancelling a wait takes nothing from the queue.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/select.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  std::deque<T> items;
  const std::size_t capacity;  // max(): unbounded
  std::size_t reserved = 0;    // slots held by reservations
  std::size_t senders = 1;
  bool receiver = true;
  bool closed = false;  // by the receiver
  WaitList readers;     // waits for an item or the end
  WaitList reservers;   // waits for free slots, in turn

  std::size_t free_locked() const { return capacity - items.size() - reserved; }
  bool shut_locked() const { return closed || !receiver; }

  // Hands free slots to the waiting reservations, first come first served.
  void grant_locked() {
    if (shut_locked()) {
      reservers.notify_all();
      return;
    }
    while (WaitNode* n = reservers.front()) {
      if (free_locked() < n->want) break;
      reserved += n->want;
      n->granted = true;
      reservers.remove(*n);
      n->waiter->notify();
    }
  }

  [[nodiscard]] vorn::Result<T, RecvError> take_locked() {
    if (!items.empty()) {
      T v = std::move(items.front());
      items.pop_front();
      grant_locked();
      return v;
    }
    if (senders == 0) return std::unexpected(RecvError(RecvError::Closed));
    return std::unexpected(RecvError(RecvError::Empty));
  }

  void push_locked(T v) {
    items.push_back(std::move(v));
    readers.notify_all();
  }

  // A send that never waits.
  [[nodiscard]] vorn::Result<void, SendError<T>> offer(T v) {
    std::lock_guard lk(m);
    if (shut_locked()) return std::unexpected(SendError<T>(SendFailure::Closed, std::move(v)));
    if (free_locked() == 0) return std::unexpected(SendError<T>(SendFailure::Full, std::move(v)));
    push_locked(std::move(v));
    return {};
  }

  bool shut() {
    std::lock_guard lk(m);
    return shut_locked();
  }

  void senders_gone() { readers.notify_all(); }
};

template <class T>
using SenderRef = CountedRef<QueueState<T>, &QueueState<T>::senders, &QueueState<T>::senders_gone>;

}  // namespace detail

template <class T>
class Reservation;
template <class T>
class Sender;
template <class T>
class UnboundedSender;

// The receiving end of a bounded or unbounded queue. Move-only.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; Closed when every sender is gone and nothing is left,
  // Cancelled when the wait was cancelled (nothing is taken then).
  [[nodiscard]] awaitable<vorn::Result<T, RecvError>> recv() { return detail::receive(*this); }

  // Empty when nothing is there yet.
  [[nodiscard]] vorn::Result<T, RecvError> try_recv() { return take(); }

  // No further sends; what is buffered can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->closed = true;
    st_->grant_locked();
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->items.size();
  }
  bool empty() const { return size() == 0; }

  // For waits and select inputs: be notified when an item or the end
  // arrives, and stop that.
  void watch(detail::WaitNode& n) { detail::link(st_->m, st_->readers, n); }
  void unwatch(detail::WaitNode& n) { detail::unlink(st_->m, st_->readers, n); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  [[nodiscard]] vorn::Result<T, RecvError> take() {
    if (!st_) return std::unexpected(RecvError(RecvError::Closed));
    std::lock_guard lk(st_->m);
    return st_->take_locked();
  }

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver = false;
      dropped.swap(st_->items);
      st_->grant_locked();
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

// Slots held for later sends; the unused ones are given back on
// destruction. Move-only.
template <class T>
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& o) noexcept : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~Reservation() { release(); }

  std::size_t size() const { return count_; }

  // Uses one slot; never waits. Closed when the receiver is gone or closed
  // the queue (the value comes back).
  [[nodiscard]] vorn::Result<void, SendError<T>> send(T value) {
    if (count_ == 0) invariant::fail("send on a used-up reservation");
    --count_;
    std::lock_guard lk(st_->m);
    --st_->reserved;
    if (st_->shut_locked()) return std::unexpected(SendError<T>(SendFailure::Closed, std::move(value)));
    st_->push_locked(std::move(value));
    return {};
  }

 private:
  friend class Sender<T>;
  Reservation(std::shared_ptr<detail::QueueState<T>> st, std::size_t n) : st_(std::move(st)), count_(n) {}

  void release() {
    if (!st_ || count_ == 0) return;
    std::lock_guard lk(st_->m);
    st_->reserved -= count_;
    count_ = 0;
    st_->grant_locked();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
  std::size_t count_ = 0;
};

// A sending end of a bounded queue. Copies share the queue.
template <class T>
class Sender {
 public:
  Sender() = default;

  // Waits for a free slot.
  [[nodiscard]] awaitable<vorn::Result<void, SendError<T>>> send(T value) {
    auto slot = co_await reserve(1);
    if (!slot) co_return std::unexpected(SendError<T>(slot.error(), std::move(value)));
    co_return slot->send(std::move(value));
  }

  // Never waits.
  [[nodiscard]] vorn::Result<void, SendError<T>> try_send(T value) {
    if (!st_) return std::unexpected(SendError<T>(SendFailure::Closed, std::move(value)));
    return st_->offer(std::move(value));
  }

  // Waits until `n` slots are free at one moment and holds them
  // (1 <= n <= capacity).
  [[nodiscard]] awaitable<vorn::Result<Reservation<T>, SendFailure>> reserve(std::size_t n = 1) {
    if (!st_) co_return std::unexpected(SendFailure::Closed);
    if (n == 0 || n > st_->capacity) invariant::fail("reservation larger than the queue");
    detail::Waiter w(co_await asio::this_coro::executor);
    detail::WaitNode node;
    node.waiter = &w;
    node.want = n;
    for (;;) {
      const auto st = claim(node);
      if (st == Claim::Granted) co_return Reservation<T>(st_.shared(), n);
      if (st == Claim::Closed) co_return std::unexpected(SendFailure::Closed);
      if (!co_await w.wait()) {
        abandon(node);
        co_return std::unexpected(SendFailure::Cancelled);
      }
    }
  }

  // Never waits: Full unless `n` slots are free now.
  [[nodiscard]] vorn::Result<Reservation<T>, SendFailure> try_reserve(std::size_t n = 1) {
    if (!st_) return std::unexpected(SendFailure::Closed);
    std::lock_guard lk(st_->m);
    if (st_->shut_locked()) return std::unexpected(SendFailure::Closed);
    if (st_->free_locked() < n) return std::unexpected(SendFailure::Full);
    st_->reserved += n;
    return Reservation<T>(st_.shared(), n);
  }

  // Slots neither filled nor reserved.
  std::size_t free_slots() const {
    std::lock_guard lk(st_->m);
    return st_->shut_locked() ? 0 : st_->free_locked();
  }
  std::size_t capacity() const { return st_->capacity; }
  // The receiver is gone or closed the queue.
  bool is_closed() const { return !st_ || st_->shut(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  enum class Claim { Granted, Closed, Waiting };
  Claim claim(detail::WaitNode& node) {
    std::lock_guard lk(st_->m);
    if (node.granted) return Claim::Granted;
    if (st_->shut_locked()) {
      st_->reservers.remove(node);
      return Claim::Closed;
    }
    if (!node.linked) {
      // Take free slots at once only when nobody waits ahead.
      if (st_->reservers.empty() && st_->free_locked() >= node.want) {
        st_->reserved += node.want;
        return Claim::Granted;
      }
      node.guard = &st_->m;
      st_->reservers.push_back(node);
    }
    return Claim::Waiting;
  }
  void abandon(detail::WaitNode& node) {
    std::lock_guard lk(st_->m);
    st_->reservers.remove(node);
    if (node.granted) {
      st_->reserved -= node.want;
      node.granted = false;
    }
    st_->grant_locked();
  }

  detail::SenderRef<T> st_;
};

// A sending end of an unbounded queue. Copies share the queue.
template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;

  // Never waits; Closed when the receiver is gone or closed the queue.
  [[nodiscard]] vorn::Result<void, SendError<T>> send(T value) {
    if (!st_) return std::unexpected(SendError<T>(SendFailure::Closed, std::move(value)));
    return st_->offer(std::move(value));
  }

  bool is_closed() const { return !st_ || st_->shut(); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  detail::SenderRef<T> st_;
};

// A queue of `capacity` slots (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) invariant::fail("a bounded queue needs at least one slot");
  auto st = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace vorn::platform::async
