#pragma once
// A byte buffer in an anonymous mapping of its own, reserved up to a limit
// when it is made. Appending never moves or copies what is there (a
// std::string that doubles to hold a 50 MB answer has the old 32 MB and
// their copy resident at once), only the pages written become resident, and
// a reader can give back the pages it is done with while it reads the rest.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::platform::memory {

class PageBuffer {
 public:
  // Room for `capacity` bytes, of address space only; the error is the
  // system's text.
  [[nodiscard]] static vorn::Result<PageBuffer, std::string> reserve(std::size_t capacity);

  PageBuffer() = default;  // no room
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // False, with nothing appended, when the bytes would pass the capacity.
  [[nodiscard]] bool append(std::string_view bytes);
  // Empty again, every page given back.
  void clear();

  std::string_view view() const { return {base_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Gives back the whole pages below `offset`. They read as zero bytes
  // afterwards: only for a reader that has moved past them for good.
  void release_below(std::size_t offset);

 private:
  char* base_ = nullptr;
  std::size_t capacity_ = 0;  // of the mapping, a whole number of pages
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // bytes at the front already given back
};

}  // namespace vorn::platform::memory
