/*
 * Checks the buffer's capacity, its page release and its moves against the real page size of the
 * machine. Residency is read from the kernel with mincore, so the tests see what the mapping holds
 * and not just what the buffer's counters say.
 */
#include "platform/memory/page_buffer.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace vorn::platform::memory {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// How many of the buffer's first `pages` pages are resident.
std::size_t resident(const PageBuffer& b, std::size_t pages) {
  std::vector<unsigned char> in(pages);
  // On failure the result is a count no test expects, so the comparison fails instead of passing
  // by accident.
  if (::mincore(const_cast<char*>(b.view().data()), pages * kPage, in.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  // Only the lowest bit of each entry tells whether the page is resident; the others are reserved.
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(PageBuffer, AppendsWithinItsCapacityOnly) {
  auto b = PageBuffer::reserve(kPage + 1);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->capacity(), 2 * kPage);  // whole pages
  EXPECT_EQ(b->size(), 0u);
  const std::string chunk(kPage - 3, 'a');
  ASSERT_TRUE(b->append(chunk));
  // Five bytes after kPage - 3 end at kPage + 2, so this write crosses a page boundary.
  ASSERT_TRUE(b->append("bcdef"));
  EXPECT_EQ(b->view(), chunk + "bcdef");
  EXPECT_FALSE(b->append(std::string(kPage, 'x'))) << "past the capacity";
  EXPECT_EQ(b->size(), kPage + 2) << "a refused append leaves nothing behind";
  // Exactly the room left, 2 * kPage - (kPage + 2), so a full buffer is allowed.
  ASSERT_TRUE(b->append(std::string(kPage - 2, 'z')));
  EXPECT_EQ(b->size(), b->capacity());
  EXPECT_FALSE(b->append("!"));
  EXPECT_TRUE(b->append(""));

  // A default buffer and a reservation of zero act alike: only empty appends fit.
  PageBuffer none;
  EXPECT_TRUE(none.append(""));
  EXPECT_FALSE(none.append("x"));
  auto zero = PageBuffer::reserve(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->append("x"));
}

TEST(PageBuffer, OnlyWrittenPagesAreResidentAndReleasedOnesGoBack) {
  constexpr std::size_t kPages = 64;
  auto b = PageBuffer::reserve(kPages * kPage);
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_TRUE(b->append(std::string(10 * kPage, 'q')));
  EXPECT_EQ(resident(*b, kPages), 10u);
  b->release_below(4 * kPage + 100);  // whole pages only
  // The offset rounds down to four pages, leaving six of the ten written.
  EXPECT_EQ(resident(*b, kPages), 6u);
  EXPECT_EQ(b->view().substr(4 * kPage), std::string(6 * kPage, 'q')) << "the rest keeps its bytes";
  b->release_below(2 * kPage);  // already given back
  EXPECT_EQ(resident(*b, kPages), 6u);
  b->clear();
  EXPECT_EQ(b->size(), 0u);
  EXPECT_EQ(resident(*b, kPages), 0u);
  // The mapping outlives clear(), so released pages can be written again.
  ASSERT_TRUE(b->append("again"));
  EXPECT_EQ(b->view(), "again");
}

TEST(PageBuffer, MovesItsMapping) {
  auto b = PageBuffer::reserve(kPage);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->append("held"));
  PageBuffer moved = std::move(*b);
  EXPECT_EQ(moved.view(), "held");
  EXPECT_EQ(b->capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  EXPECT_FALSE(b->append("x"));
  auto other = PageBuffer::reserve(kPage);
  ASSERT_TRUE(other.has_value());
  *other = std::move(moved);
  // The target had a mapping of its own, which the assignment gives up before taking this one.
  EXPECT_EQ(other->view(), "held");
}

}  // namespace
}  // namespace vorn::platform::memory
