/*
 * Runs blocking jobs on threads that are started on demand and may retire when idle. post() gives
 * a job to a free worker, a new one or the queue; work() runs it, then takes the next queued job
 * or counts itself free, and only then gives the answer. One mutex guards the workers, the free
 * list and the queue, while jobs, answers and joins run with it released. Joins need that, since a
 * worker locks it again before it ends.
 */
#include "platform/async/blocking_threads.hpp"

#include <algorithm>
#include <system_error>

namespace vorn::platform::async {

namespace {

// The limit is raised before it caps `kept`: a limit of 0 with 5 kept becomes 1 and 1.
BlockingThreadsOptions checked(BlockingThreadsOptions options) {
  options.limit = std::max<std::size_t>(options.limit, 1);
  options.kept = std::min(options.kept, options.limit);
  if (options.clock == nullptr) options.clock = &steady_clock();
  return options;
}

}  // namespace

BlockingThreads::BlockingThreads(BlockingThreadsOptions options) : options_(checked(options)) {}

BlockingThreads::HereGuard::~HereGuard() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  --owner_->here_;
}

std::optional<BlockingThreads::HereGuard> BlockingThreads::run_here_if_alone() {
  std::lock_guard lock(mutex_);
  // Equal sizes mean that no worker is busy, which also holds before any has started (0 == 0).
  if (stopping_ || here_ != 0 || !jobs_.empty() || free_.size() != workers_.size()) return std::nullopt;
  ++here_;
  return std::optional<HereGuard>(std::in_place, this);
}

bool BlockingThreads::start_worker_locked(Job& job) {
  Worker& worker = workers_.emplace_back();
  const bool free = !job;
  worker.job = std::move(job);
  if (free) {
    worker.free_since = options_.clock->now();
    free_.push_back(&worker);
  }
  try {
    worker.thread = StackThread([this, &worker] { work(worker); });
  } catch (const std::system_error&) {
    if (free) free_.pop_back();
    // Handed back so that post() can still queue the job or run it itself.
    job = std::move(worker.job);
    workers_.pop_back();
    return false;
  }
  return true;
}

void BlockingThreads::start(std::size_t count) {
  std::lock_guard lock(mutex_);
  const std::size_t want = std::min(count, options_.limit);
  while (!stopping_ && workers_.size() < want) {
    Job none;
    if (!start_worker_locked(none)) return;
  }
}

void BlockingThreads::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is dropped here, outside the lock
  }
  if (!free_.empty()) {
    // Leaving the free list reserves the worker before it wakes, so a second post() cannot
    // overwrite its job.
    Worker* worker = free_.back();
    free_.pop_back();
    worker->job = std::move(job);
    worker->wake.notify_one();
    return;
  }
  if (workers_.size() < options_.limit && start_worker_locked(job)) return;
  if (!workers_.empty()) {
    jobs_.push_back(std::move(job));
    return;
  }
  // No thread to be had.
  lock.unlock();
  if (options_.no_thread == BlockingThreadsOptions::NoThread::run_here) {
    Answer answer;
    try {
      answer = job();
    } catch (...) {
      // A job reports its own failures; one that throws ends only itself.
    }
    job = nullptr;
    if (answer) answer();
  }
}

void BlockingThreads::work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!self.job && !wait_for_job(self, lock)) return;
    Job job = std::move(self.job);
    lock.unlock();
    Answer answer;
    try {
      answer = job();
    } catch (...) {
      // A job reports its own failures; one that throws ends only itself.
    }
    job = nullptr;
    lock.lock();
    if (!stopping_ && !jobs_.empty()) {
      self.job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (!stopping_) {
      // A call posted by the answer below may land in `self.job` before this thread waits again;
      // the check at the top of the loop then finds it without a wake-up.
      self.free_since = options_.clock->now();
      free_.push_back(&self);
    }
    if (answer) {
      lock.unlock();
      answer();
      answer = nullptr;
      lock.lock();
    }
  }
}

bool BlockingThreads::wait_for_job(Worker& self, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stopping_) {
      // A job handed over but not begun is dropped, outside the lock; the
      // worker belongs to stop() now, which joins this thread.
      Job dropped = std::move(self.job);
      lock.unlock();
      return false;
    }
    if (self.job) return true;
    const bool may_retire = options_.retire_after.has_value() && workers_.size() > options_.kept;
    if (!may_retire) {
      self.wake.wait(lock);
      continue;
    }
    // Counted from `free_since`, so an early wake-up does not extend the wait: free at 0 s with a
    // 10 s limit, a wake at 4 s still leaves the end at 10 s.
    const bool due = options_.clock->wait_until(self.wake, lock, self.free_since + *options_.retire_after);
    // Checked again because others may have retired meanwhile: with 2 kept and 3 running, two due
    // together, the first leaves and the second stays.
    if (due && !self.job && !stopping_ && workers_.size() > options_.kept) {
      std::vector<StackThread> to_join;
      retire_locked(self, to_join);
      lock.unlock();
      for (auto& thread : to_join) thread.join();
      return false;
    }
  }
}

void BlockingThreads::retire_locked(Worker& self, std::vector<StackThread>& to_join) {
  // `self` must be in the free list, or erase() would get end(). Having no job and no stop under
  // the lock ensures it.
  free_.erase(std::find(free_.begin(), free_.end(), &self));
  // A thread cannot join itself, so it takes the earlier handles before leaving its own: A leaves
  // A, B joins A and leaves B, stop() joins B.
  to_join.swap(retired_);
  retired_.push_back(std::move(self.thread));
  // `self` goes with its entry: this thread touches it no more.
  workers_.remove_if([&self](const Worker& w) { return &w == &self; });
}

// Must not be called from a job or an answer, whose thread would then join itself. A later call
// finds nothing left to join.
void BlockingThreads::stop() {
  std::list<Worker> workers;
  std::deque<Job> dropped;
  std::vector<StackThread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Spliced, not moved: each thread still refers to its own entry.
    workers.splice(workers.end(), workers_);
    free_.clear();
    dropped.swap(jobs_);
    retired.swap(retired_);
    for (auto& worker : workers) worker.wake.notify_all();
  }
  for (auto& thread : retired) thread.join();
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  // The callers of jobs that never ran see them abandoned.
  dropped.clear();
}

bool BlockingThreads::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t BlockingThreads::started() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

// A worker that was handed a job is no longer counted, even before it wakes.
std::size_t BlockingThreads::idle() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace vorn::platform::async
