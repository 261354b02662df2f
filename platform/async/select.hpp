#pragma once
// Waiting on several inputs at once and taking the first one that is ready.
//
//   auto r = co_await async::select(
//       async::when(pool_ready, async::recv(results)),   // 0
//       async::values(async::recv(acks)),                // 1: quiet once closed
//       async::tick(presence),                           // 2
//       async::changed(shutdown));                       // 3
//   switch (r.index()) {
//     case 0: { auto result = std::move(std::get<0>(r)); ... } break;
//     ...
//     default: co_return;  // async::Cancelled: the task is being aborted
//   }
//
// With many inputs, name them: an enumeration of the caller's whose values
// are the positions, each input wrapped in arm<Name>(...), and the result
// read by name. select_arms refuses to compile when the names do not stand
// in the order of their values, so the priority order is the enumeration's.
//
//   enum class Arm : std::size_t { Result, Ack, Shutdown };
//   auto r = co_await async::select_arms(async::arm<Arm::Result>(async::recv(results)),
//                                        async::arm<Arm::Ack>(async::values(async::recv(acks))),
//                                        async::arm<Arm::Shutdown>(async::changed(shutdown)));
//   if (async::cancelled(r)) co_return;
//   switch (async::arm_of<Arm>(r)) {
//     case Arm::Result: { auto result = std::move(async::get<Arm::Result>(r)); ... } break;
//     ...
//   }
//
// The result is a variant holding the value of the input that was taken,
// at that input's position, followed by Cancelled. select() looks at the
// inputs in argument order, so of several ready inputs the first is taken;
// select_rotating(start, ...) looks from `start` onwards and wraps around,
// so with a random start no input has a fixed priority.
//
// Only the input that is taken consumes anything: the others are merely
// watched, and an item that arrived for them stays in its queue for the
// next wait. A plain awaitable may be an input too; it is started when the
// wait starts and cancelled (and waited for) when another input is taken,
// so use it only for waits that consume nothing (a sleep, a reservation
// released at once) or whose result may be dropped. An input that is quiet
// (disabled by when(), a closed queue under values()) is not waited on for
// the rest of this wait; a wait with no input left is a bug (exit 101).

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/waiter.hpp"

namespace vorn::platform::async {

// The last alternative of every select result: the wait was cancelled.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

namespace detail {

enum class PollState { Pending, Ready, Quiet };

// One input of a select. poll() makes a non-waiting attempt and keeps what
// it took for take(); arm() asks to have `w` notified whenever the input may
// have become ready; disarm() stops that (and cancels started work).
class BranchCore {
 public:
  virtual ~BranchCore() = default;
  virtual PollState poll() = 0;
  virtual void arm(Waiter& w) = 0;
  virtual void disarm() = 0;
  // Started work (an awaitable input) has ended.
  virtual bool settled() const { return true; }
  // Can be polled before it is armed.
  virtual bool immediate() const { return true; }
};

inline constexpr std::size_t cancelled_index = static_cast<std::size_t>(-1);

// Polls from `start` round the `n` inputs; the index taken, or
// cancelled_index.
awaitable<std::size_t> select_core(BranchCore* const* inputs, std::size_t n, std::size_t start);

struct Child {
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  Waiter* waiter = nullptr;
};
void start_child(Waiter& w, awaitable<void> body, std::unique_ptr<Child>& child);
void stop_child(std::unique_ptr<Child>& child);

template <class T>
using value_or_monostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// An awaitable as an input (see above).
template <class R>
class AwaitBranch final : public detail::BranchCore {
 public:
  using value_type = detail::value_or_monostate<R>;
  explicit AwaitBranch(awaitable<R> op) : op_(std::move(op)) {}
  AwaitBranch(AwaitBranch&&) = default;

  detail::PollState poll() override {
    return child_ && child_->done ? detail::PollState::Ready : detail::PollState::Pending;
  }
  void arm(detail::Waiter& w) override { detail::start_child(w, body(), child_); }
  void disarm() override { detail::stop_child(child_); }
  bool settled() const override { return !child_ || child_->done; }
  bool immediate() const override { return false; }
  value_type take() {
    // An exception that escaped the awaitable is a bug; it travels on.
    if (child_->error) std::rethrow_exception(child_->error);
    return std::move(*result_);
  }

 private:
  awaitable<void> body() {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(*op_);
      result_.emplace();
    } else {
      result_.emplace(co_await std::move(*op_));
    }
  }
  std::optional<awaitable<R>> op_;
  std::optional<value_type> result_;
  std::unique_ptr<detail::Child> child_;
};

namespace detail {

template <class B>
concept Input = std::derived_from<std::remove_cvref_t<B>, BranchCore> && requires(B& b) { b.take(); };

template <Input B>
std::remove_cvref_t<B> to_branch(B&& b) {
  return std::forward<B>(b);
}
template <class R>
AwaitBranch<R> to_branch(awaitable<R>&& a) {
  return AwaitBranch<R>(std::move(a));
}
template <class A>
using branch_t = decltype(to_branch(std::declval<A>()));

}  // namespace detail

// Enabled only when `on`; otherwise quiet (an awaitable input is then never
// started).
template <class B>
class When final : public detail::BranchCore {
 public:
  using value_type = typename B::value_type;
  When(bool on, B b) : on_(on), b_(std::move(b)) {}
  detail::PollState poll() override { return on_ ? b_.poll() : detail::PollState::Quiet; }
  void arm(detail::Waiter& w) override {
    if (on_) b_.arm(w);
  }
  void disarm() override {
    if (on_) b_.disarm();
  }
  bool settled() const override { return !on_ || b_.settled(); }
  bool immediate() const override { return !on_ || b_.immediate(); }
  value_type take() { return b_.take(); }

 private:
  bool on_;
  B b_;
};

template <class A>
When<detail::branch_t<A>> when(bool on, A&& input) {
  return When<detail::branch_t<A>>(on, detail::to_branch(std::forward<A>(input)));
}

// For inputs that yield an optional or an expected: yields the value inside;
// an empty optional or an error makes the input quiet for the rest of this
// wait (a closed queue, a watch without senders, ...).
template <class B>
class Values final : public detail::BranchCore {
 public:
  using value_type = std::remove_cvref_t<decltype(*std::declval<typename B::value_type&>())>;
  explicit Values(B b) : b_(std::move(b)) {}
  detail::PollState poll() override {
    const auto st = b_.poll();
    if (st != detail::PollState::Ready) return st;
    auto v = b_.take();
    if (!v) return detail::PollState::Quiet;
    value_.emplace(std::move(*v));
    return detail::PollState::Ready;
  }
  void arm(detail::Waiter& w) override { b_.arm(w); }
  void disarm() override { b_.disarm(); }
  bool settled() const override { return b_.settled(); }
  bool immediate() const override { return b_.immediate(); }
  value_type take() { return std::move(*value_); }

 private:
  B b_;
  std::optional<value_type> value_;
};

template <class A>
Values<detail::branch_t<A>> values(A&& input) {
  return Values<detail::branch_t<A>>(detail::to_branch(std::forward<A>(input)));
}

// Yields f(value) for the input's value.
template <class B, class F>
class Mapped final : public detail::BranchCore {
 public:
  using value_type = std::invoke_result_t<F&, typename B::value_type&&>;
  Mapped(B b, F f) : b_(std::move(b)), f_(std::move(f)) {}
  detail::PollState poll() override { return b_.poll(); }
  void arm(detail::Waiter& w) override { b_.arm(w); }
  void disarm() override { b_.disarm(); }
  bool settled() const override { return b_.settled(); }
  bool immediate() const override { return b_.immediate(); }
  value_type take() { return f_(b_.take()); }

 private:
  B b_;
  F f_;
};

template <class A, class F>
Mapped<detail::branch_t<A>, std::decay_t<F>> map(A&& input, F&& f) {
  return Mapped<detail::branch_t<A>, std::decay_t<F>>(detail::to_branch(std::forward<A>(input)), std::forward<F>(f));
}

// Ready once `at` has come; yields `at`. Without an instant: quiet.
class DeadlineBranch final : public detail::BranchCore {
 public:
  using value_type = Clock::time_point;
  DeadlineBranch(Clock& clock, std::optional<Clock::time_point> at);
  DeadlineBranch(DeadlineBranch&&) noexcept;
  ~DeadlineBranch() override;
  detail::PollState poll() override;
  void arm(detail::Waiter& w) override;
  void disarm() override;
  value_type take() { return *at_; }

 private:
  Clock* clock_;
  std::optional<Clock::time_point> at_;
  std::unique_ptr<Alarm> alarm_;
};

inline DeadlineBranch deadline(Clock& clock, std::optional<Clock::time_point> at) { return DeadlineBranch(clock, at); }
inline DeadlineBranch after(Clock& clock, Clock::duration d) { return DeadlineBranch(clock, clock.now() + d); }

// The next tick of an interval; yields the instant it was due. Only a taken
// input consumes its tick. Without an interval (nullptr): quiet.
class TickBranch final : public detail::BranchCore {
 public:
  using value_type = Clock::time_point;
  explicit TickBranch(Interval* interval);
  TickBranch(TickBranch&&) noexcept;
  ~TickBranch() override;
  detail::PollState poll() override;
  void arm(detail::Waiter& w) override;
  void disarm() override;
  value_type take() { return due_; }

 private:
  Interval* interval_;
  Clock::time_point due_{};
  std::unique_ptr<Alarm> alarm_;
};

inline TickBranch tick(Interval& interval) { return TickBranch(&interval); }
inline TickBranch tick(std::optional<Interval>& interval) { return TickBranch(interval ? &*interval : nullptr); }

// Any input behind one type, for handing inputs across module boundaries.
template <class R>
class Branch final : public detail::BranchCore {
 public:
  using value_type = R;

  template <detail::Input B>
    requires(!std::same_as<std::remove_cvref_t<B>, Branch>)
  Branch(B&& b) : impl_(std::make_unique<Impl<std::remove_cvref_t<B>>>(std::forward<B>(b))) {}

  detail::PollState poll() override { return impl_->poll(); }
  void arm(detail::Waiter& w) override { impl_->arm(w); }
  void disarm() override { impl_->disarm(); }
  bool settled() const override { return impl_->settled(); }
  bool immediate() const override { return impl_->immediate(); }
  R take() { return impl_->take(); }

 private:
  struct Base : detail::BranchCore {
    virtual R take() = 0;
  };
  template <class B>
  struct Impl final : Base {
    explicit Impl(B b) : b(std::move(b)) {}
    detail::PollState poll() override { return b.poll(); }
    void arm(detail::Waiter& w) override { b.arm(w); }
    void disarm() override { b.disarm(); }
    bool settled() const override { return b.settled(); }
    bool immediate() const override { return b.immediate(); }
    R take() override { return b.take(); }
    B b;
  };
  std::unique_ptr<Base> impl_;
};

// A receiving end: try_recv() answers at once (RecvError::Empty when there is
// nothing yet); watch() asks for a notification on every change that may
// make it answer otherwise, unwatch() stops that.
template <class Rx>
concept Receiving = requires(Rx& rx, detail::WaitNode& n) {
  rx.try_recv();
  rx.watch(n);
  rx.unwatch(n);
};

namespace detail {

// The waiting receive of every receiving end: nothing is taken when the
// wait is cancelled.
template <Receiving Rx>
awaitable<decltype(std::declval<Rx&>().try_recv())> receive(Rx& rx) {
  auto r = rx.try_recv();
  if (r || r.error().kind != RecvError::Empty) co_return r;
  Waiter w(co_await asio::this_coro::executor);
  WaitNode node;
  node.waiter = &w;
  rx.watch(node);
  for (;;) {
    r = rx.try_recv();
    if (r || r.error().kind != RecvError::Empty) break;
    if (!co_await w.wait()) {
      r = std::unexpected(RecvError(RecvError::Cancelled));
      break;
    }
  }
  rx.unwatch(node);
  co_return r;
}

}  // namespace detail

// The next value of a receiving end as a select input: yields what its
// recv() would.
template <Receiving Rx>
class RecvBranch final : public detail::BranchCore {
 public:
  using value_type = decltype(std::declval<Rx&>().try_recv());
  // Without a receiving end (nullptr): quiet.
  explicit RecvBranch(Rx* rx) : rx_(rx) {}
  RecvBranch(RecvBranch&& o) noexcept : rx_(o.rx_), value_(std::move(o.value_)) {}

  detail::PollState poll() override {
    if (!rx_) return detail::PollState::Quiet;
    auto r = rx_->try_recv();
    if (!r && r.error().kind == RecvError::Empty) return detail::PollState::Pending;
    value_.emplace(std::move(r));
    return detail::PollState::Ready;
  }
  void arm(detail::Waiter& w) override {
    if (!rx_) return;
    node_.waiter = &w;
    rx_->watch(node_);
  }
  void disarm() override {
    if (rx_) rx_->unwatch(node_);
  }
  value_type take() { return std::move(*value_); }

 private:
  Rx* rx_;
  detail::WaitNode node_;
  std::optional<value_type> value_;
};

template <Receiving Rx>
RecvBranch<Rx> recv(Rx& rx) {
  return RecvBranch<Rx>(&rx);
}
// A receiving end that may be gone for good: quiet while absent.
template <Receiving Rx>
RecvBranch<Rx> recv(std::optional<Rx>& rx) {
  return RecvBranch<Rx>(rx ? &*rx : nullptr);
}

namespace detail {

template <class Result, class Tuple, std::size_t... I>
Result take_winner(std::size_t won, Tuple& inputs, std::index_sequence<I...>) {
  std::optional<Result> r;
  ((won == I ? (void)r.emplace(std::in_place_index<I>, std::get<I>(inputs).take()) : void()), ...);
  return std::move(*r);
}

template <class... Bs>
using select_result = std::variant<typename Bs::value_type..., Cancelled>;

template <class... Bs>
awaitable<select_result<Bs...>> select_impl(std::size_t start, Bs... bs) {
  using Result = select_result<Bs...>;
  BranchCore* inputs[] = {&bs...};
  const std::size_t won = co_await select_core(inputs, sizeof...(Bs), start);
  if (won == cancelled_index) co_return Result(std::in_place_index<sizeof...(Bs)>);
  auto refs = std::tie(bs...);
  co_return take_winner<Result>(won, refs, std::index_sequence_for<Bs...>{});
}

}  // namespace detail

template <class... Args>
awaitable<detail::select_result<detail::branch_t<Args>...>> select(Args&&... inputs) {
  return detail::select_impl(0, detail::to_branch(std::forward<Args>(inputs))...);
}

// An input of select_arms, named by `Name`.
template <auto Name, class B>
struct Arm {
  B branch;
};
template <auto Name, class A>
Arm<Name, detail::branch_t<A>> arm(A&& input) {
  return Arm<Name, detail::branch_t<A>>{detail::to_branch(std::forward<A>(input))};
}

namespace detail {
template <auto... Names, std::size_t... I>
constexpr bool names_in_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(Names) == I) && ...);
}
}  // namespace detail

// select() over named inputs: the value of arm<Name> stands at index Name.
template <auto... Names, class... Bs>
awaitable<detail::select_result<Bs...>> select_arms(Arm<Names, Bs>... arms) {
  static_assert(detail::names_in_order<Names...>(std::index_sequence_for<Bs...>{}),
                "the arms must stand in the order of their names' values, from 0");
  return detail::select_impl(0, std::move(arms.branch)...);
}

// Whether the wait was cancelled (no arm was taken).
template <class... Ts>
bool cancelled(const std::variant<Ts...>& r) {
  return r.index() == sizeof...(Ts) - 1;
}
// The name of the arm taken; not for a cancelled wait.
template <class Name, class... Ts>
Name arm_of(const std::variant<Ts...>& r) {
  return static_cast<Name>(r.index());
}
// The value of arm `Name`.
template <auto Name, class... Ts>
auto& get(std::variant<Ts...>& r) {
  return std::get<static_cast<std::size_t>(Name)>(r);
}

template <class... Args>
awaitable<detail::select_result<detail::branch_t<Args>...>> select_rotating(std::size_t start, Args&&... inputs) {
  return detail::select_impl(start % sizeof...(Args), detail::to_branch(std::forward<Args>(inputs))...);
}

}  // namespace vorn::platform::async
