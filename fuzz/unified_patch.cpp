// The unified-diff reader and its exact applier: any text reads or is
// refused without harm, and a diff this library writes between two texts
// (cut from the input at its first NUL byte) reads and takes the first
// text to the second.

#include "fuzz/fuzz.hpp"
#include "platform/diff/diff.hpp"
#include "platform/diff/patch.hpp"

namespace diff = vorn::platform::diff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorn::fuzz::as_text(data, size);
  const std::size_t cut = text.find('\0');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  if (auto patch = diff::parse_patch(text)) {
    (void)diff::apply_patch(a, *patch);
  } else {
    (void)patch.error().message();
  }

  const std::string written = diff::unified_diff(a, b, "a", "b", size % 4);
  auto patch = diff::parse_patch(written);
  vorn::fuzz::check(patch.has_value(), "our own diff does not read", written);
  auto applied = diff::apply_patch(a, *patch);
  vorn::fuzz::check(applied.has_value() && *applied == b, "our own diff does not apply", written);
  return 0;
}
