/*
 * Checks format_duration against a table of whole and fractional values, one of them zero.
 */
#include "platform/time/duration.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::time {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, PicksTheUnitBySize) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1ms, "1ms"},       {12500ns, "12.5µs"},
      {7ns, "7ns"}, {0ns, "0ns"},     {61s, "61s"},     {1001ms, "1.001s"}, {1234567ns, "1.234567ms"},
  };
  // Nothing is larger than s, so 61s stays "61s"; the raw count identifies a failing row.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace vorn::platform::time
