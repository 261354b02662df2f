/*
 * Runs parse_rfc2822 over one table of accepted and refused texts. Several rows write the same
 * instant in different zones and must agree on the seconds.
 */
#include "platform/time/rfc2822.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::time {
namespace {

TEST(Rfc2822, ReadsHttpDates) {
  struct Case {
    std::string_view text;
    std::int64_t unix;  // -1: refused
  };
  // 14:22:33 GMT, 15:52:33 +0130 and 09:22:33 EST are one instant. The row without seconds is 33
  // less.
  const Case cases[] = {
      {"Wed, 16 Dec 2026 14:22:33 GMT", 1797430953}, {"wed,16 dec 2026 14:22:33 gmt", 1797430953},
      {"16 Dec 2026 14:22 UTC", 1797430920},         {"Wed, 16 Dec 2026 15:52:33 +0130", 1797430953},
      {"Wed, 16 Dec 2026 09:22:33 EST", 1797430953}, {"Thu, 01 Jan 70 00:00:00 Z", 0},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799}, {"Wed, 16 Dec 2026 14:22:33", -1},
      {"Wed, 32 Dec 2026 14:22:33 GMT", -1},         {"Wed, 16 Foo 2026 14:22:33 GMT", -1},
      {"Wed, 16 Dec 2026 24:00:00 GMT", -1},         {"Wed, 16 Dec 2026 14:22:33 GMT x", -1},
      {"Wed, 16 Dec 2026 14:22:33 +01", -1},         {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc2822(c.text);
    // No accepted row lies before 1970, which frees negative values to mean refusal.
    if (c.unix < 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->seconds, c.unix);
    }
  }
}

}  // namespace
}  // namespace vorn::platform::time
