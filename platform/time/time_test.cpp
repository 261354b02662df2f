/*
 * Pins the calendar arithmetic, the RFC 3339 writer and parser, and the clocks. Fixed tables give
 * known values for both directions of a conversion, while a day-by-day sweep and a
 * write-then-parse test check that the directions undo each other. The manual clock is compared
 * exactly; the system clock is tested only with bounds, because real time passes while the test
 * runs.
 */
#include "platform/time/time.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::platform::time {
namespace {

// The table holds dates on both sides of the epoch, around leap days and in years 0 and -1, where
// truncating instead of flooring would show. The sweep after it starts from one computed day
// number and only counts on from there.
TEST(Civil, KnownDaysAndRoundTrip) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1}, {2000, 3, 1, 11017},   {2000, 2, 29, 11016},    {1900, 3, 1, -25508},
      {2024, 2, 29, 19782}, {0, 1, 1, -719528}, {-1, 12, 31, -719529}, {9999, 12, 31, 2932896}, {1600, 2, 29, -135081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.y, c.m, c.d}));
  }
  // Every day over a span crossing century and 400-year rules.
  std::int64_t days = days_from_civil(1599, 1, 1);
  // The counter grows by one per date, so a skipped, repeated or shifted day fails at the first
  // date affected. The span has leap century years (1600, 2000, 2400) and common ones such as 1700
  // and 1900.
  for (std::int64_t y = 1599; y <= 2401; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d = 1; d <= days_in_month(y, m); ++d) {
        // An assertion that stops the test is used here, since one shifted day would otherwise
        // fail again for the dates after it.
        ASSERT_EQ(days_from_civil(y, m, d), days);
        ASSERT_EQ(civil_from_days(days), (CivilDate{y, m, d}));
        ++days;
      }
    }
  }
}

TEST(Civil, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  // Year 0 exists in this calendar and is divisible by 400. The rule runs on unchanged below it,
  // so -4 is a leap year and -1 is not.
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_FALSE(is_leap_year(-1));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  // 2100 is divisible by 4 and by 100 but not by 400, so February keeps 28 days.
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  // Months 0 and 13 lie just outside the range and must give 0 rather than read past the table.
  EXPECT_EQ(days_in_month(2023, 0), 0u);
  EXPECT_EQ(days_in_month(2023, 13), 0u);
}

TEST(Format, Forms) {
  // The nine fraction digits all differ, so a cut in the wrong place changes the text.
  const Timestamp t{1715000000, 123456789};  // 2024-05-06T12:53:20.123456789Z
  struct Case {
    FormatOptions options;
    const char* out;
  } cases[] = {
      {kSecondsZ, "2024-05-06T12:53:20Z"},
      {kMillisZ, "2024-05-06T12:53:20.123Z"},
      {{6, UtcSuffix::z}, "2024-05-06T12:53:20.123456Z"},
      {{9, UtcSuffix::z}, "2024-05-06T12:53:20.123456789Z"},
      {{1, UtcSuffix::z}, "2024-05-06T12:53:20.1Z"},
      {kSecondsPlusZero, "2024-05-06T12:53:20+00:00"},
      {{3, UtcSuffix::plus_zero}, "2024-05-06T12:53:20.123+00:00"},
      {kAutoPlusZero, "2024-05-06T12:53:20.123456789+00:00"},
  };
  // The instant stays the same across the rows; only the options vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_rfc3339(t, c.options), c.out);
  }
}

TEST(Format, AutoFractionPicksShortestExact) {
  // Automatic digits grow in steps of three. 120'000 ns is not a whole number of milliseconds, so
  // it takes six digits and keeps its last zero: ".000120".
  struct Case {
    std::uint32_t nanos;
    const char* out;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {500'000'000, "1970-01-01T00:00:00.500+00:00"},
      {1'000'000, "1970-01-01T00:00:00.001+00:00"},
      {1'000, "1970-01-01T00:00:00.000001+00:00"},
      {120'000, "1970-01-01T00:00:00.000120+00:00"},
      {1, "1970-01-01T00:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(Timestamp{0, c.nanos}, kAutoPlusZero), c.out);
  }
  // Fixed digits are zero-filled, even for a whole second.
  EXPECT_EQ(format_rfc3339(Timestamp{0, 0}, kMillisZ), "1970-01-01T00:00:00.000Z");
  // Truncated, not rounded.
  EXPECT_EQ(format_rfc3339(Timestamp{0, 999'999'999}, kMillisZ), "1970-01-01T00:00:00.999Z");
}

TEST(Format, NegativeAndExtremeYears) {
  EXPECT_EQ(format_rfc3339(-1), "1969-12-31T23:59:59Z");
  // Half a second before the epoch is second -1 plus 500'000'000 ns, so the fraction reads forward
  // from 23:59:59.
  EXPECT_EQ(format_rfc3339(Timestamp{-1, 500'000'000}, kMillisZ), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339(-62167219200), "0000-01-01T00:00:00Z");
  // One second before year 0 begins is the end of year -1, written with a sign and four digits.
  EXPECT_EQ(format_rfc3339(-62167219201), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(253402300799), "9999-12-31T23:59:59Z");
  // The first second past year 9999 is where the plus sign appears.
  EXPECT_EQ(format_rfc3339(253402300800), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(kMaxRepresentableUnix, kSecondsPlusZero), "+262142-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339(kMinRepresentableUnix), "-262143-01-01T00:00:00Z");
  EXPECT_TRUE(is_representable(kMaxRepresentableUnix));
  EXPECT_TRUE(is_representable(kMinRepresentableUnix));
  // Both limits are inclusive, so one second beyond either is already outside.
  EXPECT_FALSE(is_representable(kMaxRepresentableUnix + 1));
  EXPECT_FALSE(is_representable(kMinRepresentableUnix - 1));
  EXPECT_EQ(format_date(1715000000), "2024-05-06");
  EXPECT_EQ(format_date(-1), "1969-12-31");
}

TEST(Parse, AcceptedForms) {
  // Rows with 1715000000 spell one instant with different separators, offsets and fractions. The
  // +01:00 row keeps the same local time and so lies 3600 seconds earlier. The leap second in
  // -05:00 shows that 60 becomes 59 before the offset is applied: 18:59:59 there is 23:59:59Z.
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2024-05-06T12:53:20Z", 1715000000, 0},
      {"2024-05-06t12:53:20z", 1715000000, 0},
      {"2024-05-06 12:53:20Z", 1715000000, 0},
      {"2024-05-06T12:53:20+00:00", 1715000000, 0},
      {"2024-05-06T12:53:20-00:00", 1715000000, 0},
      {"2024-05-06T14:53:20+02:00", 1715000000, 0},
      {"2024-05-06T07:23:20-05:30", 1715000000, 0},
      {"2024-05-07T00:53:20+12:00", 1715000000, 0},
      {"2024-05-06T12:53:20.1Z", 1715000000, 100'000'000},
      {"2024-05-06T12:53:20.123Z", 1715000000, 123'000'000},
      {"2024-05-06T12:53:20.123456+01:00", 1714996400, 123'456'000},
      {"2024-05-06T12:53:20.123456789Z", 1715000000, 123'456'789},
      {"2024-05-06T12:53:20.1234567891234Z", 1715000000, 123'456'789},  // extra digits dropped
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 0},  // leap second read as :59
      {"2016-12-31T23:59:60.25Z", 1483228799, 250'000'000},
      {"2016-12-31T18:59:60-05:00", 1483228799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    // Stops before the value is read from a failed result, and prints the parser's reason.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
}

TEST(Parse, RefusedForms) {
  // The reason is compared in full, so these rows also fix which check reports first. For
  // "2024-05-06T12:53Z" it is the missing second ':' that fails, and for a date followed by
  // nothing it is the separator.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "expected a date of the form YYYY-MM-DD"},
      {"2024-5-06T12:53:20Z", "expected a date of the form YYYY-MM-DD"},
      {"24-05-06T12:53:20Z", "expected a date of the form YYYY-MM-DD"},
      {"+2024-05-06T12:53:20Z", "expected a date of the form YYYY-MM-DD"},
      {"2024/05/06T12:53:20Z", "expected a date of the form YYYY-MM-DD"},
      {"2024-00-06T12:53:20Z", "month 0 out of range"},
      {"2024-13-06T12:53:20Z", "month 13 out of range"},
      {"2024-05-00T12:53:20Z", "day 0 out of range for 2024-05"},
      {"2023-02-29T12:53:20Z", "day 29 out of range for 2023-02"},
      {"1900-02-29T12:53:20Z", "day 29 out of range for 1900-02"},
      {"2024-04-31T12:53:20Z", "day 31 out of range for 2024-04"},
      {"2024-05-06", "expected 'T', 't' or a space after the date"},
      {"2024-05-06X12:53:20Z", "expected 'T', 't' or a space after the date"},
      {"2024-05-06T12:53Z", "expected a time of the form hh:mm:ss"},
      {"2024-05-06T1:53:20Z", "expected a time of the form hh:mm:ss"},
      {"2024-05-06T24:00:00Z", "hour 24 out of range"},
      {"2024-05-06T12:60:00Z", "minute 60 out of range"},
      {"2024-05-06T12:53:61Z", "second 61 out of range"},
      {"2024-05-06T12:53:20", "expected 'Z' or an offset (+hh:mm or -hh:mm) after the time"},
      {"2024-05-06T12:53:20.Z", "expected digits after the decimal point"},
      {"2024-05-06T12:53:20,5Z", "expected 'Z' or an offset (+hh:mm or -hh:mm) after the time"},
      {"2024-05-06T12:53:20+0200", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2024-05-06T12:53:20+02", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2024-05-06T12:53:20+2:00", "expected an offset of the form +hh:mm or -hh:mm"},
      {"2024-05-06T12:53:20+24:00", "offset out of range"},
      {"2024-05-06T12:53:20+02:60", "offset out of range"},
      {"2024-05-06T12:53:20ZZ", "unexpected text after the offset"},
      {"2024-05-06T12:53:20Z ", "unexpected text after the offset"},
      {"2024-05-06T12:53:20+01:00:00", "unexpected text after the offset"},
      {" 2024-05-06T12:53:20Z", "expected a date of the form YYYY-MM-DD"},
      {"2024-05-06T12:53:20 UTC", "expected 'Z' or an offset (+hh:mm or -hh:mm) after the time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value());
    // The prefix comes from the shared failure helper, so the rows hold only what differs.
    EXPECT_EQ(t.error().message(), std::string("invalid RFC 3339 date-time: ") + c.reason);
  }
}

TEST(Parse, RoundTripsWhatWeWrite) {
  // The third sample is one day and one second before the epoch with a single nanosecond on top.
  // The last is the final nanosecond of year 9999; later years are written with a plus sign, which
  // the parser refuses.
  const Timestamp samples[] = {{0, 0}, {1715000000, 123456789}, {-86401, 1}, {253402300799, 999999999}};
  for (const auto& t : samples) {
    // Both options keep the full nanoseconds, which equality after the round trip needs. A shorter
    // fixed fraction would lose digits.
    for (const auto& opts : {FormatOptions{9, UtcSuffix::z}, FormatOptions{kAutoFraction, UtcSuffix::plus_zero}}) {
      auto back = parse_rfc3339(format_rfc3339(t, opts));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(Timestamp{100, 0});
  // Reading through the base class shows that its now_unix reaches the manual clock's now.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now_unix(), 100);
  clock.advance_seconds(5);
  EXPECT_EQ(clock.now(), (Timestamp{105, 0}));
  // 105 s plus 1.5 s carries one extra second, giving 106.5 s.
  clock.advance_nanos(1'500'000'000);
  EXPECT_EQ(clock.now(), (Timestamp{106, 500'000'000}));
  // Going back 0.6 s from 106.5 s borrows a second: nanos becomes 900'000'000, not a negative
  // number.
  clock.advance_nanos(-600'000'000);
  EXPECT_EQ(clock.now(), (Timestamp{105, 900'000'000}));
  clock.set(Timestamp{-3, 0});
  EXPECT_EQ(clock.now_unix(), -3);

  std::thread other([&] { clock.advance_seconds(10); });
  // The join comes before the read, so the other thread's ten seconds are surely included: -3 + 10
  // = 7.
  other.join();
  EXPECT_EQ(clock.now_unix(), 7);
}

TEST(Clock, ManualClockSleepMovesBothClocksAndKeepsThePause) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Starting at 0.9 s makes the 250 ms pause cross a second: 105.9 s becomes 106.15 s.
  ManualClock clock(Timestamp{100, 900'000'000});
  const Clock& as_clock = clock;
  // The steady clock's start is arbitrary, so only differences from this reading are compared.
  const auto start = as_clock.steady_now();
  as_clock.sleep(seconds(5));
  as_clock.sleep(milliseconds(250));
  EXPECT_EQ(clock.now(), (Timestamp{106, 150'000'000}));
  EXPECT_EQ(clock.steady_now() - start, milliseconds(5250));
  // A pause that is not positive is kept and moves nothing.
  as_clock.sleep(seconds(0));
  as_clock.sleep(seconds(-2));
  EXPECT_EQ(clock.now(), (Timestamp{106, 150'000'000}));
  EXPECT_EQ(clock.steady_now() - start, milliseconds(5250));
  // Setting the wall clock is no time passing.
  clock.set(Timestamp{1, 0});
  // Moves the wall clock by hand once more; the steady reading must still show just the 5250 ms
  // slept.
  clock.advance_seconds(3);
  EXPECT_EQ(clock.steady_now() - start, milliseconds(5250));
  // The pauses are expected in call order, with the zero and the negative one among them.
  const std::vector<Clock::Steady::duration> expected{seconds(5), milliseconds(250), seconds(0), seconds(-2)};
  EXPECT_EQ(clock.sleeps(), expected);
}

TEST(Clock, SystemClockSleepsOnTheMonotonicClock) {
  const Clock& clock = system_clock();
  const auto before = clock.steady_now();
  clock.sleep(std::chrono::milliseconds(20));
  // Only a lower bound is checked: a sleep may overrun by an amount that depends on the scheduler.
  EXPECT_GE(clock.steady_now() - before, std::chrono::milliseconds(20));
}

TEST(Clock, SystemClockIsNow) {
  // Read before the other timestamp, so it can't be the later one unless the wall clock is set
  // back in between.
  std::int64_t a = now_unix();
  Timestamp b = system_clock().now();
  EXPECT_GT(a, 1'700'000'000);  // after November 2023
  EXPECT_LE(a, b.seconds);
  EXPECT_LT(b.nanos, 1'000'000'000u);
  // Leaves five seconds for a slow machine between the two readings.
  EXPECT_LE(b.seconds - a, 5);
}

}  // namespace
}  // namespace vorn::platform::time
