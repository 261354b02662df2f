#include "platform/async/stack_thread.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace vorn::platform::async::stack_thread_test {
namespace {

// Whether the page holding `at` is mapped in this process.
bool mapped(const void* at) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
  unsigned char resident = 0;
  return ::mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

TEST(StackThread, RunsItsBodyOnAStackThatGoesAtJoin) {
  std::atomic<std::thread::id> ran_on{};
  std::atomic<const void*> frame{nullptr};
  StackThread thread([&] {
    // The frame itself: a sanitizer may keep locals elsewhere.
    frame = __builtin_frame_address(0);
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  ASSERT_NE(frame.load(), nullptr);
  EXPECT_FALSE(mapped(frame.load())) << "the stack of a joined thread is still mapped";
}

TEST(StackThread, DeepFramesFitTheDefaultStack) {
  // A thread's work (a TLS handshake, say) may need far more than a page
  // or two: the stack is the size the process gives its threads.
  std::atomic<bool> done{false};
  StackThread thread([&] {
    volatile char big[512 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 1;
    done = big[0] == 1;
  });
  thread.join();
  EXPECT_TRUE(done.load());
}

TEST(StackThread, MovesKeepOneOwner) {
  std::atomic<int> runs{0};
  StackThread first([&] { ++runs; });
  StackThread second(std::move(first));
  EXPECT_FALSE(first.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_TRUE(second.joinable());
  StackThread third;
  third = std::move(second);
  third.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(StackThread, JoinOfNoThreadFails) {
  StackThread none;
  EXPECT_THROW(none.join(), std::system_error);
}

}  // namespace
}  // namespace vorn::platform::async::stack_thread_test
