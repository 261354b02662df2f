/*
 * Keeps a process-wide running total of heap bytes, fed by allocator hooks on allocation and free,
 * with a high-water mark beside it. A HeapWatch stores the total at construction and reports both
 * counters relative to it. The mark is shared, so constructing another watch or calling
 * reset_peak() restarts the peak for every watch alive.
 */
#include "platform/testing/heap_watch.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define VORN_HEAP_HOOKS 1
#endif
#endif

namespace vorn::platform::testing {
namespace {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> highest{0};

#ifdef VORN_HEAP_HOOKS
// Called by the allocator on every thread: no allocation, no lock.
void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now =
      live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) + static_cast<std::int64_t>(size);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  std::int64_t seen = highest.load(std::memory_order_relaxed);
  while (now > seen && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* p) {
  const auto* chunk = const_cast<const void*>(p);
  live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(chunk)), std::memory_order_relaxed);
}
#endif

void install_once() {
#ifdef VORN_HEAP_HOOKS
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); });
#endif
}

}  // namespace

bool HeapWatch::available() {
#ifdef VORN_HEAP_HOOKS
  return true;
#else
  return false;
#endif
}

HeapWatch::HeapWatch() {
  install_once();
  base_ = live.load(std::memory_order_relaxed);
  highest.store(base_, std::memory_order_relaxed);
}

// Negative when more has been freed than allocated since the mark.
std::int64_t HeapWatch::now() const { return live.load(std::memory_order_relaxed) - base_; }

std::int64_t HeapWatch::peak() const { return highest.load(std::memory_order_relaxed) - base_; }

void HeapWatch::reset_peak() { highest.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace vorn::platform::testing
