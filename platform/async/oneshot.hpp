#pragma once
// One value, sent at most once. The receiver learns when the sender was
// dropped without sending (RecvError::Closed), and the sender when the
// receiver is gone (send hands the value back). Thread-safe; both ends are
// move-only.
//
//   auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
//   ack_tx.send(ack);                   // from the other task
//   auto ack = co_await ack_rx.recv();  // Closed: dropped unanswered

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/async/select.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
  WaitList readers;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Uses the sender up; the value comes back when the receiver is gone.
  [[nodiscard]] vorn::Result<void, T> send(T value) {
    if (!st_) return std::unexpected(std::move(value));
    const auto st = std::move(st_);
    std::lock_guard lk(st->m);
    st->sender = false;
    if (!st->receiver) return std::unexpected(std::move(value));
    st->value.emplace(std::move(value));
    st->readers.notify_all();
    return {};
  }

  // The receiver is gone (or this sender was used up).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      st_->sender = false;
      st_->readers.notify_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value; Closed when the sender was dropped without sending (or the
  // value was already taken), Cancelled when the wait was cancelled.
  [[nodiscard]] awaitable<vorn::Result<T, RecvError>> recv() { return detail::receive(*this); }

  [[nodiscard]] vorn::Result<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError(RecvError::Closed));
    std::lock_guard lk(st_->m);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    if (!st_->sender) return std::unexpected(RecvError(RecvError::Closed));
    return std::unexpected(RecvError(RecvError::Empty));
  }

  // Refuses the value from now on: the sender's send fails.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->receiver = false;
  }

  void watch(detail::WaitNode& n) { detail::link(st_->m, st_->readers, n); }
  void unwatch(detail::WaitNode& n) { detail::unlink(st_->m, st_->readers, n); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace vorn::platform::async
