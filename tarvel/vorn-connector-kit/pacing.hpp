#pragma once
// The clocks and the pause of a connector's polling, replaceable in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace vorn::sandbox_connector {

struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  // Unix seconds, for comparing with times a substrate wrote.
  std::function<std::int64_t()> unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  static Pacing real() {
    return Pacing{[] { return std::chrono::steady_clock::now(); },
                  [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
  }
};

}  // namespace vorn::sandbox_connector
