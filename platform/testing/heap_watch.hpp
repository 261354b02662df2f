#pragma once
// Test support: the bytes this process holds on its heap, as the sanitizer
// allocator counts them, and their peak, both from a mark. The counting
// needs the allocator's hooks, so it works in sanitizer builds only;
// available() tells.
//
//   testing::HeapWatch heap;
//   auto speech = convert(...);
//   EXPECT_LE(heap.peak(), 2 * body_size);

#include <cstdint>

namespace vorn::platform::testing {

class HeapWatch {
 public:
  static bool available();

  // Starts counting (once per process) and sets the mark here.
  HeapWatch();

  // Live bytes now, and their highest since the mark or reset_peak(), both
  // less what was live at the mark.
  std::int64_t now() const;
  std::int64_t peak() const;
  // The peak counts again from what is live now.
  void reset_peak();

 private:
  std::int64_t base_ = 0;
};

}  // namespace vorn::platform::testing
