#include "platform/time/deadline.hpp"

namespace vorn::platform::time {

std::chrono::milliseconds limit_until(std::chrono::steady_clock::time_point deadline,
                                      std::chrono::steady_clock::time_point now) {
  // Compared first: the difference of a far past deadline and now could
  // overflow.
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace vorn::platform::time
