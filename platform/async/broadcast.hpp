#pragma once
// One sender side, many receivers, each receiving every value sent after it
// subscribed. The last `capacity` values are kept; a receiver that falls
// further behind loses the oldest and is told how many (RecvError::Lagged),
// then goes on with the oldest value still kept. Sending never waits.
// Thread-safe: any thread may send. Values are copied to each receiver.
//
//   auto tx = async::broadcast<Frame>(1000);
//   auto rx = tx.subscribe();
//   tx.send(frame);                  // number of receivers; 0: dropped
//   auto f = co_await rx.recv();     // Lagged{skipped} / Closed

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/async/select.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> kept;
  std::uint64_t first = 0;  // sequence number of kept.front()
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList watchers;
  std::uint64_t next_locked() const { return first + kept.size(); }
  void senders_gone() { watchers.notify_all(); }
  void receivers_gone() {}
};
template <class T>
using BroadcastSenderRef = CountedRef<BroadcastState<T>, &BroadcastState<T>::senders, &BroadcastState<T>::senders_gone>;
template <class T>
using BroadcastReceiverRef =
    CountedRef<BroadcastState<T>, &BroadcastState<T>::receivers, &BroadcastState<T>::receivers_gone>;
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // The number of receivers that will see the value; with none it is
  // dropped.
  std::size_t send(T value) {
    std::lock_guard lk(st_->m);
    if (st_->receivers == 0) return 0;
    st_->kept.push_back(std::move(value));
    if (st_->kept.size() > st_->capacity) {
      st_->kept.pop_front();
      ++st_->first;
    }
    st_->watchers.notify_all();
    return st_->receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->m);
    return st_->receivers;
  }

 private:
  template <class U>
  friend BroadcastSender<U> broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}

  detail::BroadcastSenderRef<T> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // The next value; Lagged (with the number lost) when values were dropped
  // before this receiver saw them; Closed when every sender is gone and
  // everything was received.
  [[nodiscard]] awaitable<vorn::Result<T, RecvError>> recv() { return detail::receive(*this); }

  [[nodiscard]] vorn::Result<T, RecvError> try_recv() {
    std::lock_guard lk(st_->m);
    if (next_ < st_->first) {
      const std::uint64_t lost = st_->first - next_;
      next_ = st_->first;
      return std::unexpected(RecvError(RecvError::Lagged, lost));
    }
    if (next_ < st_->next_locked()) return st_->kept[static_cast<std::size_t>(next_++ - st_->first)];
    if (st_->senders == 0) return std::unexpected(RecvError(RecvError::Closed));
    return std::unexpected(RecvError(RecvError::Empty));
  }

  void watch(detail::WaitNode& n) { detail::link(st_->m, st_->watchers, n); }
  void unwatch(detail::WaitNode& n) { detail::unlink(st_->m, st_->watchers, n); }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  detail::BroadcastReceiverRef<T> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(st_->m);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_.shared(), st_->next_locked());
}

// At least one value is kept.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  if (capacity == 0) invariant::fail("a broadcast needs room for at least one value");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace vorn::platform::async
