#pragma once
// Wall-clock time as Unix seconds, an injectable clock for tests, and RFC 3339
// writing and parsing on proleptic Gregorian arithmetic (no locale, no TZ).

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::time {

struct TimeError {
  std::string text;
  const std::string& message() const { return text; }
};

// An instant: seconds since 1970-01-01T00:00:00Z plus 0..999'999'999 ns.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const Timestamp&) const = default;
};

// The system clock.
std::int64_t now_unix();
Timestamp now();

// Code that reads the time, or waits on a thread for a while (a poll's
// pause), takes a Clock so tests can drive it. Coroutines wait on
// platform/async's clocks instead.
class Clock {
 public:
  using Steady = std::chrono::steady_clock;

  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Timestamp now() const = 0;
  std::int64_t now_unix() const { return now().seconds; }
  // Monotonic time, for deadlines and intervals.
  virtual Steady::time_point steady_now() const = 0;
  // Blocks the calling thread for `d`. Time passing changes no clock, so
  // this is const.
  virtual void sleep(Steady::duration d) const = 0;
};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
  Steady::time_point steady_now() const override;
  void sleep(Steady::duration d) const override;
};

// The process-wide system clock.
const Clock& system_clock();

// A clock that moves only when told to, for tests. Safe to share between
// threads. set() and advance_*() move the wall clock alone, as a clock that
// is set; sleep() returns at once having moved both clocks by the pause
// (none for a pause that is not positive), and keeps the pause.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = {}) : now_(start) {}
  Timestamp now() const override;
  Steady::time_point steady_now() const override;
  void sleep(Steady::duration d) const override;
  void set(Timestamp t);
  void advance_seconds(std::int64_t seconds);
  void advance_nanos(std::int64_t nanos);
  // Every pause asked of sleep(), in order.
  std::vector<Steady::duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Timestamp now_;
  // An arbitrary fixed start, far enough from the epoch that a deadline
  // before it stays representable.
  mutable Steady::time_point steady_{std::chrono::hours(1000)};
  mutable std::vector<Steady::duration> sleeps_;
};

// Proleptic Gregorian calendar. Months 1..12, days 1..31.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  auto operator<=>(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);  // 0 for a bad month
// Days since 1970-01-01 (negative before). Expects a valid date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// A UTC breakdown of an instant.
struct DateTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
};
DateTime to_utc(Timestamp t);

// The calendar range of the system's date type: -262143-01-01T00:00:00Z to
// +262142-12-31T23:59:59Z. Callers that must write something else (e.g. the
// decimal seconds) outside it test with this.
inline constexpr std::int64_t kMinRepresentableUnix = -8334601228800;
inline constexpr std::int64_t kMaxRepresentableUnix = 8210266876799;
bool is_representable(std::int64_t unix_seconds);

enum class UtcSuffix {
  z,          // "Z"
  plus_zero,  // "+00:00"
};

// Fraction digits 0..9 written always (0: whole seconds, no dot), or
// kAutoFraction: none, 3, 6 or 9 digits, the shortest that is exact.
inline constexpr int kAutoFraction = -1;

struct FormatOptions {
  int fraction_digits = 0;
  UtcSuffix suffix = UtcSuffix::z;
};

// "2024-05-06T07:08:09Z", "2024-05-06T07:08:09.123Z",
// "2024-05-06T07:08:09.123456+00:00" ... Fraction digits are truncated, not
// rounded. Years outside 0..9999 are written with a sign and at least four
// digits ("+10000", "-0001"), as ISO 8601 extended years.
std::string format_rfc3339(Timestamp t, const FormatOptions& options = {});
std::string format_rfc3339(std::int64_t unix_seconds, const FormatOptions& options = {});

// Common forms.
inline constexpr FormatOptions kSecondsZ{0, UtcSuffix::z};
inline constexpr FormatOptions kMillisZ{3, UtcSuffix::z};
inline constexpr FormatOptions kSecondsPlusZero{0, UtcSuffix::plus_zero};
inline constexpr FormatOptions kAutoPlusZero{kAutoFraction, UtcSuffix::plus_zero};

// "YYYY-MM-DD" of the UTC date (four-digit year within 0..9999, signed
// otherwise as above).
std::string format_date(std::int64_t unix_seconds);

// RFC 3339 date-time: "YYYY-MM-DD" then 'T', 't' or ' ', "hh:mm:ss", an
// optional fraction ('.' and one or more digits; digits past the ninth are
// dropped), then "Z", "z", "+hh:mm" or "-hh:mm". The result is the UTC
// instant. Dates are checked (month lengths, leap years); hours 00..23,
// minutes 00..59, seconds 00..60. A leap second (60) is accepted and read as
// second 59 of the same minute, keeping its fraction. Never throws.
[[nodiscard]] vorn::Result<Timestamp, TimeError> parse_rfc3339(std::string_view text);

}  // namespace vorn::platform::time
