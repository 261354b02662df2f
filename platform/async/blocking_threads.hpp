#pragma once
// Threads for blocking calls that wait on a peer (an HTTP request, a file
// read), started as calls need them, and running such a call from a
// coroutine.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/stack_thread.hpp"

namespace vorn::platform::async {

struct BlockingThreadsOptions {
  // What a call does when no thread can be had (none can be started and
  // none runs).
  enum class NoThread {
    // Dropped unrun, so that its caller sees it abandoned: for a program
    // whose event loop must not wait on a peer.
    drop,
    // Run in post() on the caller's thread, so that it still ends.
    run_here,
  };

  // Threads running at most.
  std::size_t limit = 1;
  // Threads that never retire.
  std::size_t kept = 0;
  // A thread beyond the kept ones that has waited this long for a call
  // ends, so a burst does not hold its threads (each with its stack and
  // per-thread state) for the rest of the process. None: threads stay
  // until stop().
  std::optional<Clock::duration> retire_after;
  // The clock of retire_after; tests pass a ManualClock.
  Clock* clock = &steady_clock();
  NoThread no_thread = NoThread::drop;
  // run_on() runs a call on the caller's own thread when nothing else could
  // need that thread meanwhile: no call is queued or running and nothing can
  // cancel the caller (no time limit, parallel group or select around it).
  // A command that makes one request at a time then starts no thread at
  // all. Only for a program whose loop runs nothing but that one chain of
  // calls (the command-line client).
  bool lone_calls_here = false;
};

// A thread starts only when a call finds every started thread busy, up to
// the limit. The thread that became free last takes the next call, so under
// a light load the same few threads serve and the rest retire.
class BlockingThreads {
 public:
  // What tells a call's caller its outcome; it runs once the call's thread
  // counts itself free again, so that a caller that answers with its next
  // call finds that thread free. May be empty.
  using Answer = std::move_only_function<void()>;
  // The blocking work of one call.
  using Job = std::move_only_function<Answer()>;

  explicit BlockingThreads(BlockingThreadsOptions options);
  ~BlockingThreads() { stop(); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  const BlockingThreadsOptions& options() const { return options_; }

  // Starts threads until `count` run (at most the limit), so that a burst
  // does not wait for threads to be made. A thread that cannot be had is
  // left out.
  void start(std::size_t count);
  // Runs `job` on a free thread, a new one while fewer than the limit run,
  // or else the first to become free; with no thread to be had, as
  // NoThread says. After stop() the job is dropped without running.
  void post(Job job);
  // Set once stop() has begun: a job still running may end at its next
  // check.
  bool stopping() const;
  // Ends the threads once their running jobs end; jobs still waiting are
  // dropped, so their callers (if any still wait) see them abandoned.
  void stop();
  // Threads running, and those of them free for a job.
  std::size_t started() const;
  std::size_t idle() const;

  // A call on the caller's thread (lone_calls_here): counted as running
  // while the returned guard lives. Empty when a call is queued or running.
  class HereGuard {
   public:
    explicit HereGuard(BlockingThreads* owner) : owner_(owner) {}
    HereGuard(HereGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    HereGuard(const HereGuard&) = delete;
    HereGuard& operator=(const HereGuard&) = delete;
    HereGuard& operator=(HereGuard&&) = delete;
    ~HereGuard();

   private:
    BlockingThreads* owner_;
  };
  std::optional<HereGuard> run_here_if_alone();

 private:
  struct Worker {
    StackThread thread;
    std::condition_variable wake;
    // A job handed to this thread while it was free.
    Job job;
    // When it last became free.
    Clock::time_point free_since{};
  };

  // Starts a thread for `job` (a free one when empty); false, with `job`
  // left as it was, when no thread can be had.
  bool start_worker_locked(Job& job);
  void work(Worker& self);
  // Waits for a job for `self` (free, in free_); false when the thread is
  // to end (the stop, or its retirement, done here).
  bool wait_for_job(Worker& self, std::unique_lock<std::mutex>& lock);
  void retire_locked(Worker& self, std::vector<StackThread>& to_join);

  const BlockingThreadsOptions options_;
  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  // The free workers, the one that became free last at the back.
  std::vector<Worker*> free_;
  std::deque<Job> jobs_;
  // Threads that retired, joined by the next one that retires or by stop().
  std::vector<StackThread> retired_;
  std::size_t here_ = 0;
  bool stopping_ = false;
};

// Runs `fn()` on `threads` and resumes the caller on its own executor with
// the result (an exception escaping `fn` is rethrown there). The call cannot
// be cancelled once posted; a cancelled caller still waits for it (so `fn`
// may refer to the caller's frame), and its next wait then ends as
// cancelled. A call dropped unrun (posted after the stop, or with no thread
// to be had under NoThread::drop) never resumes its caller: its frame is
// destroyed with the handler. Stop the threads before the caller's
// io_context goes: a thread may still be inside the post of its last answer
// when the caller has resumed.
template <class F>
awaitable<std::invoke_result_t<F&>> run_on(BlockingThreads& threads, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking call returns its outcome");
  if (threads.options().lone_calls_here) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (!cancellation.slot().is_connected()) {
      if (auto here = threads.run_here_if_alone()) co_return fn();
    }
  }
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Wrapped in an optional: the awaitable's handler needs a default value.
  auto result = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
      [&threads, &fn](auto handler) {
        // Tracked, so the caller's event loop keeps running while it waits.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        threads.post([&fn, handler = std::move(handler), home = std::move(home)]() mutable -> BlockingThreads::Answer {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          // Moved on, never copied: the caller's thread holds the only
          // reference to an exception once the answer is posted.
          return [handler = std::move(handler), home = std::move(home), error = std::move(error),
                  value = std::move(value)]() mutable {
            // The tracked executor travels with the answer: once it is
            // posted this thread holds nothing of the caller's loop, which
            // may end as soon as the caller resumes.
            const auto plain = asio::get_associated_executor(handler);
            asio::post(plain, [handler = std::move(handler), home = std::move(home), error = std::move(error),
                               value = std::move(value)]() mutable {
              std::move(handler)(std::move(error), std::move(value));
            });
          };
        });
      },
      token);
  co_return std::move(*result);
}

}  // namespace vorn::platform::async
