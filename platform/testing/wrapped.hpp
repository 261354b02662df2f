#pragma once
// The one line wrapping of the forms tests write secrets in.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::platform::testing {

// `text` cut into lines of `width` characters (the last may be shorter),
// `line_break` between them.
std::string wrapped(std::string_view text, std::size_t width, std::string_view line_break);

}  // namespace vorn::platform::testing
