#pragma once
// A value that changes over time: receivers see the latest one and can
// wait for the next change; values in between may be skipped. Thread-safe;
// both ends are copyable (a copied receiver starts with the same view).
//
//   auto [cause_tx, cause_rx] = async::watch(ShutdownCause::Unknown);
//   cause_tx.send(ShutdownCause::Terminated);
//   auto cause = co_await cause_rx.changed();  // Closed: every sender gone
//
// As a select input: async::changed(rx) (or async::recv(rx)) yields what
// changed() would; under async::values it goes quiet once closed.

#include <cstdint>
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
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList watchers;
  void senders_gone() { watchers.notify_all(); }
  void receivers_gone() {}
};
template <class T>
using WatchSenderRef = CountedRef<WatchState<T>, &WatchState<T>::senders, &WatchState<T>::senders_gone>;
template <class T>
using WatchReceiverRef = CountedRef<WatchState<T>, &WatchState<T>::receivers, &WatchState<T>::receivers_gone>;
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  // Stores the value and wakes the receivers. False when no receiver is
  // left; the value is stored all the same.
  bool send(T value) {
    std::lock_guard lk(st_->m);
    st_->value = std::move(value);
    ++st_->version;
    st_->watchers.notify_all();
    return st_->receivers > 0;
  }

  T get() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  detail::WatchSenderRef<T> st_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; does not count as seeing it.
  T get() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->m);
    return st_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
  }

  // Waits for a value not seen yet and returns it (now seen). Closed when
  // every sender is gone and nothing new is left to see.
  [[nodiscard]] awaitable<vorn::Result<T, RecvError>> changed() { return detail::receive(*this); }

  [[nodiscard]] vorn::Result<T, RecvError> try_recv() {
    std::lock_guard lk(st_->m);
    if (st_->version != seen_) {
      seen_ = st_->version;
      return st_->value;
    }
    if (st_->senders == 0) return std::unexpected(RecvError(RecvError::Closed));
    return std::unexpected(RecvError(RecvError::Empty));
  }

  void watch(detail::WaitNode& n) { detail::link(st_->m, st_->watchers, n); }
  void unwatch(detail::WaitNode& n) { detail::unlink(st_->m, st_->watchers, n); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

  detail::WatchReceiverRef<T> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(st_->m);
  ++st_->receivers;
  return WatchReceiver<T>(st_.shared(), st_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

template <class T>
RecvBranch<WatchReceiver<T>> changed(WatchReceiver<T>& rx) {
  return RecvBranch<WatchReceiver<T>>(&rx);
}

}  // namespace vorn::platform::async
