/*
 * Parses the date in one pass from left to right: parse_rfc2822 calls the readers of a shared
 * cursor in field order and returns at the first mismatch with a message built by fail_rfc2822.
 * The day and the time of day are range-checked only once the whole text is consumed, so a syntax
 * error is reported ahead of a day or hour out of range. The civil fields then become seconds, and
 * the zone offset is subtracted to reach UTC.
 */
#include "platform/time/rfc2822.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "platform/result/result.hpp"

namespace vorn::platform::time {
namespace {

// The position never passes the end, because the readers test it before they index. Words are
// views into the text, so they live only as long as it does.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Moves only on a match, which lets a caller probe for an optional character such as the ':'
  // before the seconds.
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Up to `max` digits, at least `min`.
  bool number(std::size_t min, std::size_t max, unsigned& out, std::size_t* count = nullptr) {
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
      ++n;
    }
    if (count != nullptr) *count = n;
    // On failure the digits read so far stay consumed; the callers here give up at that point and
    // never retry.
    return n >= min;
  }
  // The result may be empty. No table below holds an empty name, so a missing word is refused by
  // the lookup.
  std::string_view word() {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(start, i - start);
  }
};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Folds ASCII letters only, so the outcome does not depend on the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

vorn::Result<Timestamp, TimeError> fail_rfc2822(std::string what) {
  return std::unexpected(TimeError{"not an RFC 2822 date: " + what});
}

}  // namespace

vorn::Result<Timestamp, TimeError> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_space();
  static constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  // Anything but a digit must start a day name. Empty text skips this block and fails at the day
  // of the month.
  if (c.i < text.size() && !(text[c.i] >= '0' && text[c.i] <= '9')) {
    const std::string_view name = c.word();
    bool known = false;
    // The name only has to be in the table; it plays no part in the result.
    for (auto d : kDays) known = known || iequal(name, d);
    if (!known) return fail_rfc2822("unknown day name");
    c.skip_space();
    if (!c.eat(',')) return fail_rfc2822("expected ',' after the day name");
    c.skip_space();
  }
  unsigned day = 0;
  if (!c.number(1, 2, day)) return fail_rfc2822("expected the day of the month");
  c.skip_space();
  const std::string_view month_name = c.word();
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (iequal(month_name, kMonths[m])) month = m + 1;
  }
  if (month == 0) return fail_rfc2822("unknown month");
  c.skip_space();
  unsigned year = 0;
  std::size_t year_digits = 0;
  if (!c.number(2, 4, year, &year_digits)) return fail_rfc2822("expected the year");
  // Obsolete two- and three-digit years.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  // The digit count decides, not the value: "70" becomes 1970, "26" becomes 2026 and "126" becomes
  // 2026, while "0070" stays year 70.
  if (year_digits == 3) year += 1900;
  c.skip_space();
  unsigned hour = 0, minute = 0, second = 0;
  if (!c.number(2, 2, hour) || !c.eat(':') || !c.number(2, 2, minute)) return fail_rfc2822("expected hh:mm");
  // Without a second ':' the seconds stay 0; with one, two digits must follow.
  if (c.eat(':') && !c.number(2, 2, second)) return fail_rfc2822("expected seconds");
  c.skip_space();
  std::int64_t offset = 0;
  if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    const bool negative = text[c.i] == '-';
    ++c.i;
    unsigned hhmm = 0;
    std::size_t n = 0;
    if (!c.number(4, 4, hhmm, &n)) return fail_rfc2822("expected a zone of four digits");
    if (hhmm % 100 > 59) return fail_rfc2822("zone minutes out of range");
    // "+0130" reads as 130: 1 hour and 30 minutes, or 5400 seconds.
    offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
    if (negative) offset = -offset;
  } else {
    const std::string_view zone = c.word();
    struct Zone {
      std::string_view name;
      int hours;
    };
    static constexpr std::array<Zone, 12> kZones{{{"gmt", 0},
                                                  {"ut", 0},
                                                  {"utc", 0},
                                                  {"z", 0},
                                                  {"est", -5},
                                                  {"edt", -4},
                                                  {"cst", -6},
                                                  {"cdt", -5},
                                                  {"mst", -7},
                                                  {"mdt", -6},
                                                  {"pst", -8},
                                                  {"pdt", -7}}};
    bool known = false;
    for (const Zone& z : kZones) {
      if (iequal(zone, z.name)) {
        offset = z.hours * 3600;
        known = true;
      }
    }
    if (!known) return fail_rfc2822("unknown zone");
  }
  c.skip_space();
  if (c.i != text.size()) return fail_rfc2822("unexpected text after the zone");
  // Must come before days_from_civil, which expects a valid date. The month is already known to be
  // 1..12.
  if (day < 1 || day > days_in_month(year, month)) return fail_rfc2822("day out of range");
  if (hour > 23 || minute > 59 || second > 60) return fail_rfc2822("time out of range");
  // Unix time has no slot for a leap second, so 23:59:60 gives the same instant as 23:59:59.
  if (second == 60) second = 59;
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // Local time is UTC plus the offset, so 15:52:33 +0130 gives 14:22:33 UTC.
  return Timestamp{local - offset, 0};
}

}  // namespace vorn::platform::time
