#pragma once
// The clock and the pause of a connector's polling, replaceable in tests.

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::sandbox_connector {

struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;

  static Pacing real() {
    return Pacing{[] { return std::chrono::steady_clock::now(); },
                  [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
  }
};

}  // namespace vorn::sandbox_connector
