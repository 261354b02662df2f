#pragma once
// Test support: looks for a secret in the memory of this very process, the
// way a core dump would show it, without a dump on disk: /proc/self/maps
// names the readable regions and /proc/self/mem reads them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::testing {

// A needle kept only in masked form (every byte XOR a mask), so that the
// search itself holds no plain copy of the secret it looks for.
class MaskedNeedle {
 public:
  explicit MaskedNeedle(std::string_view plain);
  std::size_t size() const { return masked_.size(); }
  bool matches(const unsigned char* at) const;
  unsigned char first() const { return masked_.front() ^ kMask; }

 private:
  static constexpr unsigned char kMask = 0x5a;
  std::vector<unsigned char> masked_;
};

// The places (addresses) where the needle stands in the readable memory of
// this process. Regions larger than 1 GiB (sanitizer shadow) are passed
// over; so is the scan's own buffer.
std::vector<std::uintptr_t> find_in_own_memory(const MaskedNeedle& needle);

}  // namespace vorn::platform::testing
