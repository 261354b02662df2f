#pragma once
// The client's threads for blocking HTTP calls, and running a call on them
// from a coroutine.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/asio.hpp"

namespace vorn::cli::client {

// A thread starts only when a call finds every started thread busy, up to
// the limit: most commands make one request at a time and so start one
// thread, where starting the whole set up front cost each run the threads'
// creation, stacks and allocator state.
class BlockingThreads {
 public:
  // A job does its blocking work and returns what tells its caller the
  // outcome; that runs once the job's thread counts itself free again, so a
  // caller that answers with its next call finds the thread idle.
  using Job = std::move_only_function<std::move_only_function<void()>()>;

  explicit BlockingThreads(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  ~BlockingThreads() { stop(); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Runs `job` on an idle thread, a new one while fewer than the limit run,
  // or else the first to become free. After stop() the job is dropped
  // without running.
  void post(Job job);
  // Joins the threads once their running jobs end; jobs still waiting are
  // dropped.
  void stop();
  // Threads started so far, and those of them free for a job.
  std::size_t started() const;
  std::size_t idle() const;

 private:
  void work();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs `fn()` on `threads` and resumes the caller on its own executor with
// the result (an exception escaping `fn` is rethrown there). The call cannot
// be cancelled once posted; a cancelled caller still waits for it (so `fn`
// may refer to the caller's frame), and its next wait then ends as cancelled.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(BlockingThreads& threads, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking call returns its outcome");
  namespace asio = boost::asio;
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Wrapped in an optional: the awaitable's handler needs a default value.
  auto result = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
      [&threads, &fn](auto handler) {
        // Tracked, so the caller's event loop keeps running while it waits.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        threads.post([&fn, handler = std::move(handler), home = std::move(home)]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(fn());
          } catch (...) {
            error = std::current_exception();
          }
          return std::move_only_function<void()>([handler = std::move(handler), home = std::move(home),
                                                  error = std::move(error), value = std::move(value)]() mutable {
            // The tracked executor and the exception travel with the answer:
            // once it is posted this thread holds nothing of the caller's,
            // whose loop may stop running as soon as the caller resumes. The
            // post still wakes the loop after queueing the answer, so the
            // loop object outlives the threads (the client's pool goes
            // before its loop).
            const auto plain = asio::get_associated_executor(handler);
            asio::post(plain, [handler = std::move(handler), home = std::move(home), error = std::move(error),
                               value = std::move(value)]() mutable {
              std::move(handler)(std::move(error), std::move(value));
            });
          });
        });
      },
      token);
  co_return std::move(*result);
}

}  // namespace vorn::cli::client
