#pragma once
// RFC 2822 date-times as HTTP's "Date" header carries them, e.g.
// "Wed, 16 Dec 2026 14:22:33 GMT" or "16 Dec 2026 14:22 +0130".

#include <string_view>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace vorn::platform::time {

// Optional day name and comma; day (1-2 digits), month name (English,
// three letters, any case), year (4 digits, or 2 or 3 of the obsolete
// forms), hh:mm[:ss]; a zone "+hhmm"/"-hhmm", "GMT", "UT", "UTC", "Z" or a
// US zone (EST, EDT, CST, CDT, MST, MDT, PST, PDT). Folding white space is
// any run of blanks and tabs. The result is the UTC instant.
[[nodiscard]] vorn::Result<Timestamp, TimeError> parse_rfc2822(std::string_view text);

}  // namespace vorn::platform::time
