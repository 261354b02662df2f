/*
 * Steps through the text by width, which must be above zero: "abcde" at 2 gives "ab", "cd", "e".
 */
#include "platform/testing/wrapped.hpp"

namespace vorn::platform::testing {

std::string wrapped(std::string_view text, std::size_t width, std::string_view line_break) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    if (i) out += line_break;
    out += text.substr(i, width);
  }
  return out;
}

}  // namespace vorn::platform::testing
