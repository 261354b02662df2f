#pragma once
// A deadline handed to a layer that takes a time limit instead. A deadline
// travels as a time point; where a layer below takes a duration, the time
// left is rounded up, so the layer's limit ends at or after the deadline and
// the caller, comparing with its own deadline once the wait has ended, sees
// that its deadline is what ended it. A truncated remainder ends a hair
// before the deadline, and the caller then reports the layer's failure
// instead of its own time-out.

#include <chrono>

namespace vorn::platform::time {

// The time from `now` to `deadline` in whole milliseconds, rounded up; zero
// once the deadline has come.
[[nodiscard]] std::chrono::milliseconds limit_until(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::steady_clock::time_point now);

}  // namespace vorn::platform::time
