#include "vorn-acp/src/relay/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vorn::acp::relay {

void RequestThreads::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping()) {
    lock.unlock();
    return;  // `job` is dropped here, outside the lock
  }
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for one that runs, and is
      // dropped (its caller sees it abandoned) when none does.
      if (threads_.empty()) {
        auto lost = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        return;
      }
    }
  }
  wake_.notify_one();
}

void RequestThreads::start(std::size_t count) {
  std::lock_guard lock(mutex_);
  while (!stopping() && threads_.size() < std::min(count, limit_)) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      return;
    }
  }
}

void RequestThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping() || !jobs_.empty(); });
    --idle_;
    if (stopping()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that throws ends only itself.
    }
    job = nullptr;
    lock.lock();
  }
}

void RequestThreads::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // The callers of requests that never ran see them abandoned.
  dropped.clear();
}

std::size_t RequestThreads::started() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t RequestThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace vorn::acp::relay
