#pragma once
// Tasks spawned together and joined one by one as they end, in the order
// they end. join_next() reports how each ended: its value, or a
// TaskFailure when an exception escaped it (Panicked, with the exception's
// text) or it was aborted (Cancelled). Destroying a set aborts what still
// runs. A set belongs to one executor: spawn, abort and join from its
// thread (an io_context run by one thread, or a strand).
//
//   async::TaskSet<Outcome> turns(ex);
//   auto id = turns.spawn(run_turn(...));
//   turns.abort(id);                        // ends at its next wait
//   auto done = co_await turns.join_next();  // nullopt: the set is empty
//
// Abort cancels the task's current wait (every wait of this library, and
// Asio's own operations, end at once); the task then unwinds at its next
// co_await. A task that shields itself from cancellation, or blocks in a
// call that cannot be cancelled, ends when that call returns.

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/select.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {

using TaskId = std::uint64_t;

struct TaskFailure {
  enum Kind { Panicked, Cancelled };
  TaskFailure(TaskId task, Kind k, std::string what) : id(task), kind(k), text(std::move(what)) {}
  TaskId id;
  Kind kind;
  std::string text;  // Panicked: the exception's text
  // "task 3 panicked: <text>" / "task 3 was cancelled"
  std::string message() const;
};

template <class T>
struct TaskExit {
  TaskExit(TaskId task, vorn::Result<T, TaskFailure> r) : id(task), result(std::move(r)) {}
  TaskId id;
  vorn::Result<T, TaskFailure> result;
};

namespace detail {
// Starts `body` on `ex`; `done` gets the escaped exception (or none).
void spawn_task(const asio::any_io_executor& ex, awaitable<void> body, asio::cancellation_slot slot,
                std::function<void(std::exception_ptr)> done);
std::string exception_text(const std::exception_ptr& e);
}  // namespace detail

template <class T = void>
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskSet() {
    if (!st_) return;
    abort_all();
    st_->alive = false;
    st_->finished.clear();
  }

  TaskId spawn(awaitable<T> task) { return start(std::move(task), true); }
  // A task whose end nobody joins: it is forgotten when it ends, whatever
  // its outcome, and never comes out of join_next. abort, abort_all and
  // shutdown still reach it, and it counts in size() while it runs.
  TaskId spawn_background(awaitable<T> task) { return start(std::move(task), false); }

 private:
  TaskId start(awaitable<T> task, bool joined) {
    const TaskId id = st_->next_id++;
    auto& run = st_->running[id];
    run = std::make_unique<Running>();
    run->joined = joined;
    auto slot = std::make_shared<std::optional<detail::value_or_monostate<T>>>();
    detail::spawn_task(st_->ex, body(std::move(task), slot), run->signal.slot(),
                       [st = st_, id, slot](std::exception_ptr e) { st->finish(id, e, std::move(*slot)); });
    if (st_->shutting_down) abort(id);
    return id;
  }

 public:
  // Asks the task to stop; it still ends through join_next (Cancelled,
  // unless it finished first). Unknown or ended ids are ignored.
  void abort(TaskId id) {
    auto it = st_->running.find(id);
    if (it == st_->running.end() || it->second->abort_requested) return;
    it->second->abort_requested = true;
    it->second->signal.emit(asio::cancellation_type::terminal);
  }
  void abort_all() {
    if (!st_) return;
    std::vector<TaskId> ids;
    for (const auto& [id, run] : st_->running) ids.push_back(id);
    for (TaskId id : ids) abort(id);
  }

  // The next task to end; nullopt when the set is empty. Cancelling the wait
  // leaves the ended tasks in the set.
  awaitable<std::optional<TaskExit<T>>> join_next() {
    auto r = co_await detail::receive(*this);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  std::optional<TaskExit<T>> try_join_next() {
    auto r = try_recv();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Aborts every task and waits until all have ended, also those spawned
  // meanwhile (a task may start another as it unwinds); their results are
  // dropped.
  awaitable<void> shutdown() {
    st_->shutting_down = true;
    abort_all();
    for (;;) {
      auto ended = co_await join_next();
      if (!ended) break;
    }
    st_->shutting_down = false;
  }

  // Tasks not joined yet (running, or ended and waiting for join_next).
  std::size_t size() const { return st_->running.size() + st_->finished.size(); }
  bool empty() const { return size() == 0; }
  bool is_running(TaskId id) const { return st_ && st_->running.contains(id); }

  // The receiving-end protocol (see select.hpp): Closed when the set is
  // empty, Empty while tasks run.
  [[nodiscard]] vorn::Result<TaskExit<T>, RecvError> try_recv() {
    if (!st_->finished.empty()) {
      TaskExit<T> e = std::move(st_->finished.front());
      st_->finished.pop_front();
      return e;
    }
    if (st_->running.empty()) return std::unexpected(RecvError(RecvError::Closed));
    return std::unexpected(RecvError(RecvError::Empty));
  }
  void watch(detail::WaitNode& n) { st_->joiners.push_back(n); }
  void unwatch(detail::WaitNode& n) { st_->joiners.remove(n); }

  // Lets the tasks run on without the set; their results are dropped.
  void detach_all() {
    if (!st_) return;
    // The tasks' cancellation slots point into their entries: those live on
    // until the tasks end.
    st_->detached.merge(st_->running);
    st_->finished.clear();
  }

 private:
  struct Running {
    asio::cancellation_signal signal;
    bool abort_requested = false;
    bool joined = true;  // false: spawn_background
  };
  struct State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    TaskId next_id = 1;
    std::map<TaskId, std::unique_ptr<Running>> running;
    std::map<TaskId, std::unique_ptr<Running>> detached;
    std::deque<TaskExit<T>> finished;
    detail::WaitList joiners;
    bool alive = true;
    bool shutting_down = false;  // a task spawned meanwhile is aborted at once

    void finish(TaskId id, std::exception_ptr e, std::optional<detail::value_or_monostate<T>> value) {
      // The entry's signal may still be in use by the call that got us here.
      auto retire = [this](std::map<TaskId, std::unique_ptr<Running>>& from, auto it) {
        asio::post(ex, [d = std::move(it->second)] {});
        from.erase(it);
      };
      if (auto d = detached.find(id); d != detached.end()) {
        retire(detached, d);
        return;
      }
      auto it = running.find(id);
      if (it == running.end()) return;
      const bool aborted = it->second->abort_requested;
      const bool joined = it->second->joined;
      retire(running, it);
      if (!alive) return;
      if (!joined) {
        // A joiner waiting for the set to empty looks again.
        joiners.notify_all();
        return;
      }
      if (e) {
        if (aborted) {
          finished.emplace_back(id, std::unexpected(TaskFailure(id, TaskFailure::Cancelled, {})));
        } else {
          finished.emplace_back(id, std::unexpected(TaskFailure(id, TaskFailure::Panicked, detail::exception_text(e))));
        }
      } else if constexpr (std::is_void_v<T>) {
        finished.emplace_back(id, vorn::Result<void, TaskFailure>{});
      } else {
        finished.emplace_back(id, vorn::Result<T, TaskFailure>(std::move(*value)));
      }
      joiners.notify_all();
    }
  };

  static awaitable<void> body(awaitable<T> task, std::shared_ptr<std::optional<detail::value_or_monostate<T>>> slot) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot->emplace();
    } else {
      slot->emplace(co_await std::move(task));
    }
  }

  std::shared_ptr<State> st_;
};

// A select input: the next task of a set to end; quiet while the set is
// empty.
template <class T>
Values<RecvBranch<TaskSet<T>>> join_next(TaskSet<T>& set) {
  return Values<RecvBranch<TaskSet<T>>>(RecvBranch<TaskSet<T>>(&set));
}

// A select input: the next task of a set that ended abnormally (escaped
// exception or abort). Tasks that ended normally are taken out of the set
// on the way and dropped; quiet while the set is empty.
template <class T>
class FailedTaskBranch final : public detail::BranchCore {
 public:
  using value_type = TaskFailure;
  explicit FailedTaskBranch(TaskSet<T>& set) : set_(&set) {}
  FailedTaskBranch(FailedTaskBranch&& o) noexcept : set_(o.set_), failure_(std::move(o.failure_)) {}

  detail::PollState poll() override {
    for (;;) {
      auto r = set_->try_recv();
      if (!r) return r.error().kind == RecvError::Empty ? detail::PollState::Pending : detail::PollState::Quiet;
      if (!r->result) {
        failure_.emplace(std::move(r->result.error()));
        return detail::PollState::Ready;
      }
    }
  }
  void arm(detail::Waiter& w) override {
    node_.waiter = &w;
    set_->watch(node_);
  }
  void disarm() override { set_->unwatch(node_); }
  value_type take() { return std::move(*failure_); }

 private:
  TaskSet<T>* set_;
  detail::WaitNode node_;
  std::optional<TaskFailure> failure_;
};

template <class T>
FailedTaskBranch<T> failed_task(TaskSet<T>& set) {
  return FailedTaskBranch<T>(set);
}

// One task with a handle to abort and join it. Destroying the handle lets
// the task run on.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle(asio::any_io_executor ex, awaitable<T> task) : set_(std::move(ex)) { id_ = set_.spawn(std::move(task)); }
  TaskHandle(TaskHandle&&) noexcept = default;
  ~TaskHandle() { set_.detach_all(); }

  TaskId id() const { return id_; }
  void abort() { set_.abort(id_); }
  bool is_finished() const { return !set_.is_running(id_); }

  // How the task ended. A cancelled wait also reports Cancelled, and the
  // task runs on; after a completed join, further joins report Cancelled.
  [[nodiscard]] awaitable<vorn::Result<T, TaskFailure>> join() {
    auto e = co_await set_.join_next();
    if (!e) co_return std::unexpected(TaskFailure(id_, TaskFailure::Cancelled, {}));
    co_return std::move(e->result);
  }

 private:
  TaskSet<T> set_;
  TaskId id_ = 0;
};

}  // namespace vorn::platform::async
