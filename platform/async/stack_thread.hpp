#pragma once
// A thread on a stack mapped for it alone and unmapped when it is joined.
// The C library keeps the stacks of ended threads for its next ones, with
// their top pages (thread-local storage, the last frames) still resident:
// threads a burst started and that ended after it would each hold those
// pages for the rest of the process.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace vorn::platform::async {

class StackThread {
 public:
  StackThread() = default;
  // Starts `body` on a new thread with a stack of the process's default
  // thread stack size below a guard page; throws std::system_error when
  // the stack or the thread cannot be had.
  explicit StackThread(std::move_only_function<void()> body);
  StackThread(StackThread&& other) noexcept;
  // As std::thread: replacing or destroying one that still runs ends the
  // program.
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();

  bool joinable() const { return mapping_ != nullptr; }
  // Waits for the thread to end, then unmaps its stack.
  void join();

 private:
  pthread_t id_{};
  void* mapping_ = nullptr;  // the guard page and the stack above it
  std::size_t mapped_ = 0;
};

}  // namespace vorn::platform::async
