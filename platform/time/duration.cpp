/*
 * Splits a nanosecond count into sign, whole part and fraction with integer arithmetic alone, so
 * the digits are exact and nothing is rounded.
 */
#include "platform/time/duration.hpp"

#include <cstdint>

namespace vorn::platform::time {

std::string format_duration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    // The ns entry takes what no larger unit took, zero included.
    if (ns < u.size && u.size != 1) continue;
    std::string text = sign + std::to_string(ns / u.size);
    std::int64_t rest = ns % u.size;
    if (rest != 0) {
      std::string frac;
      // For 1500ms, 500'000'000 is left: step 100'000'000 gives 5, then come eight zeros to trim.
      for (std::int64_t step = u.size / 10; step > 0; step /= 10) {
        frac.push_back(static_cast<char>('0' + rest / step));
        rest %= step;
      }
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return "0ns";
}

}  // namespace vorn::platform::time
