/*
 * Turns a nanosecond duration into log text, rounded to one decimal: 1960 ms reads "2.0s".
 */
#include "vorn-acp/src/relay/log.hpp"

#include <cstdio>

namespace vorn::acp::relay::log {

std::string seconds_1(std::chrono::nanoseconds d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace vorn::acp::relay::log
