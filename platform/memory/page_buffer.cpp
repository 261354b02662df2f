/*
 * Reserves an anonymous mapping, fills it from the front and hands finished pages back to the
 * kernel. The object owns the mapping: moving transfers it and leaves the source with no room, and
 * the destructor unmaps it. size_ never exceeds capacity_, and released_ is a page-aligned mark
 * that grows until clear() resets it.
 */
#include "platform/memory/page_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "platform/result/result.hpp"

namespace vorn::platform::memory {
namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

vorn::Result<PageBuffer, std::string> PageBuffer::reserve(std::size_t capacity) {
  PageBuffer out;
  if (capacity == 0) return out;
  const std::size_t page = page_size();
  // Keeps the rounding below from wrapping around to a tiny length.
  if (capacity > SIZE_MAX - page) return std::unexpected(std::string(std::strerror(ENOMEM)));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  const std::size_t length = (capacity + page - 1) / page * page;
  // Address space only: nothing is committed until a page is written.
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(std::string(std::strerror(errno)));
  out.base_ = static_cast<char*>(p);
  out.capacity_ = length;
  return out;
}

PageBuffer::~PageBuffer() {
  if (base_ != nullptr) ::munmap(base_, capacity_);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, capacity_);
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

bool PageBuffer::append(std::string_view bytes) {
  // Subtracting can't wrap, as size_ stays within capacity_, whereas size_ plus a huge length
  // could.
  if (bytes.size() > capacity_ - size_) return false;
  // A buffer with no room has a null base_, which must not reach memcpy even for zero bytes.
  if (!bytes.empty()) std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void PageBuffer::clear() {
  // Goes up to capacity_ rather than size_, because rounding size_ down would keep a partly filled
  // last page.
  release_below(capacity_);
  size_ = 0;
  released_ = 0;
}

void PageBuffer::release_below(std::size_t offset) {
  if (offset > capacity_) offset = capacity_;
  const std::size_t end = offset / page_size() * page_size();
  // Also the way out for a buffer without a mapping, where both values are 0.
  if (end <= released_) return;
  // Private anonymous pages given back read as zeros when touched again.
  (void)::madvise(base_ + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace vorn::platform::memory
