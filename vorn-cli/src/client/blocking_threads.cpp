#include "vorn-cli/src/client/blocking_threads.hpp"

#include <system_error>

namespace vorn::cli::client {

void BlockingThreads::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is dropped here, outside the lock
  }
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
      ++idle_;  // the new thread takes a waiting job
      return;
    } catch (const std::system_error&) {
      // No thread to be had: with none started the call runs here, so it
      // still ends; else it waits for a thread that runs.
      if (threads_.empty()) {
        auto here = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        auto tell = here();
        here = nullptr;
        if (tell) tell();
        return;
      }
    }
  }
  wake_.notify_one();
}

void BlockingThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // This thread is counted in idle_ here.
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    --idle_;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    std::move_only_function<void()> tell;
    try {
      tell = job();
    } catch (...) {
      // A job reports its own failures; one that throws ends only itself.
    }
    job = nullptr;
    lock.lock();
    ++idle_;
    lock.unlock();
    if (tell) tell();
    tell = nullptr;
    lock.lock();
  }
}

void BlockingThreads::stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  dropped.clear();
}

std::size_t BlockingThreads::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace vorn::cli::client
