/*
 * Runs a callable on a pthread whose stack this object maps itself, with an inaccessible page at
 * the low end. The constructor maps, protects and starts the thread, and undoes the mapping if a
 * step fails. From then on a non-null mapping_ marks a thread still to be joined, and moves pass
 * that duty along.
 */
#include "platform/async/stack_thread.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <sys/mman.h>

namespace vorn::platform::async {

namespace {

std::size_t default_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_attr_init(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &size);
    (void)pthread_attr_destroy(&attr);
  }
  constexpr std::size_t kFallback = std::size_t{8} << 20;
  // A failed attribute query leaves size at 0 and so ends in the 8 MiB fallback.
  return size >= static_cast<std::size_t>(PTHREAD_STACK_MIN) ? size : kFallback;
}

void* run_body(void* arg) noexcept {
  const std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

StackThread::StackThread(std::move_only_function<void()> body) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 10000 becomes 12288, and mapped is then 16384.
  const std::size_t stack = (default_stack_size() + page - 1) / page * page;
  const std::size_t mapped = stack + page;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
  // With a caller-supplied stack pthreads adds no guard of its own, so the lowest page is made one
  // here.
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    const int error = errno;
    (void)::munmap(mapping, mapped);
    throw std::system_error(error, std::generic_category(), "thread stack guard");
  }
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstack(&attr, static_cast<char*>(mapping) + page, stack);
    auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
    if (error == 0) error = pthread_create(&id_, &attr, run_body, owned.get());
    // The new thread's run_body now owns the callable; after a failed start, owned still frees it.
    if (error == 0) (void)owned.release();
    (void)pthread_attr_destroy(&attr);
  }
  // A throwing constructor runs no destructor, so the mapping must be released here.
  if (error != 0) {
    (void)::munmap(mapping, mapped);
    throw std::system_error(error, std::generic_category(), "thread start");
  }
  mapping_ = mapping;
  mapped_ = mapped;
}

StackThread::StackThread(StackThread&& other) noexcept
    : id_(other.id_), mapping_(std::exchange(other.mapping_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) std::terminate();
    id_ = other.id_;
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

StackThread::~StackThread() {
  if (joinable()) std::terminate();
}

void StackThread::join() {
  if (!joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  if (pthread_equal(id_, pthread_self()) != 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "join");
  }
  // The thread uses its stack until it ends, so unmapping comes after a successful join; on error
  // the object stays joinable.
  const int error = pthread_join(id_, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "join");
  (void)::munmap(std::exchange(mapping_, nullptr), std::exchange(mapped_, 0));
}

}  // namespace vorn::platform::async
