#pragma once
// Durations in messages: "30s", "1.5s", "250ms", "12.5µs", "7ns". The unit is
// the largest of s, ms, µs and ns that leaves at least 1; the fractional
// part is written only where needed, without trailing zeros.

#include <chrono>
#include <string>

namespace vorn::platform::time {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vorn::platform::time
