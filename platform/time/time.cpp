/*
 * Converts between Unix time and calendar text, and implements the system clock and a hand-driven
 * one. Writing normalizes the instant, splits it into UTC fields and appends padded numbers;
 * parsing reads digits at fixed positions, checks their ranges and returns through
 * days_from_civil. Both directions rely on floor_div to stay right before 1970, where nanos still
 * counts forward from a negative second. The methods of ManualClock share its state under one
 * mutex.
 */
#include "platform/time/time.hpp"

#include <chrono>
#include <thread>

#include "platform/result/result.hpp"

namespace vorn::platform::time {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, which is one too high for a negative inexact quotient. Here
// -1 / 86400 gives -1, not 0, so the last second of 1969 falls on day -1. The divisor must not be
// zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Timestamp normalized(std::int64_t seconds, std::int64_t nanos) {
  // Seconds take the carry first, since the next line overwrites nanos. For {106, -100'000'000}
  // the floor is -1, giving {105, 900'000'000}.
  seconds += floor_div(nanos, kNanosPerSecond);
  nanos -= floor_div(nanos, kNanosPerSecond) * kNanosPerSecond;
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

// Digits come out lowest first and are then copied in reverse. The width is a minimum: longer
// values are not cut. The buffer has room for the 20 digits of the largest 64-bit value.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  int n = 0;
  // The body runs at least once, so zero still yields a digit.
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  out += year < 0 ? '-' : '+';
  // Negating as unsigned is defined even for the smallest int64, whose positive counterpart does
  // not fit the signed type.
  std::uint64_t magnitude = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  append_padded(out, magnitude, 4);
}

void append_date(std::string& out, const CivilDate& d) {
  append_year(out, d.year);
  out += '-';
  append_padded(out, d.month, 2);
  out += '-';
  append_padded(out, d.day, 2);
}

std::unexpected<TimeError> fail(std::string reason) {
  return std::unexpected(TimeError{"invalid RFC 3339 date-time: " + std::move(reason)});
}

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t width, unsigned& out) {
  if (pos + width > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Written only on success; a failed read leaves the caller's variable as it was.
  out = v;
  return true;
}

}  // namespace

Timestamp SystemClock::now() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The full count goes in as nanos and is split there, which also holds for a time before 1970.
  return normalized(0, ns);
}

Clock::Steady::time_point SystemClock::steady_now() const { return Steady::now(); }

void SystemClock::sleep(Steady::duration d) const { std::this_thread::sleep_for(d); }

const Clock& system_clock() {
  // Built on first use, once even if several threads arrive together.
  static const SystemClock clock;
  return clock;
}

Timestamp now() { return system_clock().now(); }

std::int64_t now_unix() { return now().seconds; }

Timestamp ManualClock::now() const {
  // Both fields are copied under the lock, so a reader cannot pair the seconds of one update with
  // the nanos of another.
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::Steady::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::sleep(Steady::duration d) const {
  std::lock_guard lock(mutex_);
  // Recorded ahead of the early return, so that zero and negative pauses are listed too.
  sleeps_.push_back(d);
  if (d <= Steady::duration::zero()) return;
  steady_ += d;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  now_ = normalized(now_.seconds, static_cast<std::int64_t>(now_.nanos) + nanos);
}

std::vector<Clock::Steady::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void ManualClock::set(Timestamp t) {
  std::lock_guard lock(mutex_);
  now_ = normalized(t.seconds, t.nanos);
}

void ManualClock::advance_seconds(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  // Whole seconds leave nanos in range, so no carry is needed.
  now_.seconds += seconds;
}

void ManualClock::advance_nanos(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  now_ = normalized(now_.seconds, static_cast<std::int64_t>(now_.nanos) + nanos);
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Besides guarding the table index, the 0 makes a check such as day > days_in_month refuse any
  // day of a bad month.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Howard Hinnant's algorithms, on 400-year eras.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // Days before the month, with March as 0: April (1) gives 31, May (2) gives 61. The five months
  // from March to July have 153 days.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For 1970-01-01,
  // era 4 gives 584388 and doe is 135080, so the sum is 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era, 146096, which would otherwise come out as year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

DateTime to_utc(Timestamp t) {
  const std::int64_t days = floor_div(t.seconds, 86400);
  // Flooring keeps this in 0..86399: second -1 is day -1 with 86399 left, or 23:59:59.
  const std::int64_t rest = t.seconds - days * 86400;
  DateTime dt;
  dt.date = civil_from_days(days);
  dt.hour = static_cast<unsigned>(rest / 3600);
  dt.minute = static_cast<unsigned>(rest / 60 % 60);
  dt.second = static_cast<unsigned>(rest % 60);
  dt.nanos = t.nanos;
  return dt;
}

bool is_representable(std::int64_t unix_seconds) {
  return unix_seconds >= kMinRepresentableUnix && unix_seconds <= kMaxRepresentableUnix;
}

std::string format_rfc3339(Timestamp t, const FormatOptions& options) {
  // to_utc copies nanos unchanged, so any excess must be carried into the seconds first.
  t = normalized(t.seconds, t.nanos);
  const DateTime dt = to_utc(t);
  std::string out;
  out.reserve(40);
  append_date(out, dt.date);
  out += 'T';
  append_padded(out, dt.hour, 2);
  out += ':';
  append_padded(out, dt.minute, 2);
  out += ':';
  append_padded(out, dt.second, 2);

  int digits = options.fraction_digits;
  if (digits == kAutoFraction) {
    if (dt.nanos == 0) {
      digits = 0;
    } else if (dt.nanos % 1'000'000 == 0) {
      digits = 3;
    } else if (dt.nanos % 1'000 == 0) {
      digits = 6;
    } else {
      digits = 9;
    }
  }
  // The automatic value is resolved by now; other values outside 0..9 are clamped.
  if (digits < 0) digits = 0;
  if (digits > 9) digits = 9;
  if (digits > 0) {
    std::uint32_t value = dt.nanos;
    // Drops the low digits: for three digits 123'456'789 becomes 123. The padding then restores
    // leading zeros, so 1'000'000 is written as "001".
    for (int i = digits; i < 9; ++i) value /= 10;
    out += '.';
    append_padded(out, value, digits);
  }
  out += options.suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339(std::int64_t unix_seconds, const FormatOptions& options) {
  return format_rfc3339(Timestamp{unix_seconds, 0}, options);
}

std::string format_date(std::int64_t unix_seconds) {
  std::string out;
  append_date(out, civil_from_days(floor_div(unix_seconds, 86400)));
  return out;
}

vorn::Result<Timestamp, TimeError> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The order within the condition matters: each length test guards the index that follows it.
  if (!read_digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !read_digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !read_digits(s, 8, 2, day)) {
    return fail("expected a date of the form YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return fail("month " + std::to_string(month) + " out of range");
  if (day < 1 || day > days_in_month(year, month)) {
    std::string ym;
    append_padded(ym, year, 4);
    ym += '-';
    append_padded(ym, month, 2);
    return fail("day " + std::to_string(day) + " out of range for " + ym);
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return fail("expected 'T', 't' or a space after the date");
  }
  if (!read_digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !read_digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !read_digits(s, 17, 2, second)) {
    return fail("expected a time of the form hh:mm:ss");
  }
  if (hour > 23) return fail("hour " + std::to_string(hour) + " out of range");
  if (minute > 59) return fail("minute " + std::to_string(minute) + " out of range");
  if (second > 60) return fail("second " + std::to_string(second) + " out of range");
  if (second == 60) second = 59;  // leap second

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps nanos below one second and
      // within 32 bits.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail("expected digits after the decimal point");
    // Scales a short fraction up to nanoseconds: "25" is multiplied by ten seven times, giving
    // 250'000'000.
    for (std::size_t i = pos - start; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om)) {
      return fail("expected an offset of the form +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset_seconds = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return fail("expected 'Z' or an offset (+hh:mm or -hh:mm) after the time");
  }
  if (pos != s.size()) return fail("unexpected text after the offset");

  const std::int64_t local =
      days_from_civil(year, month, day) * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
  // An offset ahead of UTC is taken away: 14:53:20+02:00 is 12:53:20Z.
  return Timestamp{local - offset_seconds, nanos};
}

}  // namespace vorn::platform::time
