// JSON reader: any bytes in; a value that is read must write back to a text
// the reader takes again and that writes the same way.

#include "fuzz/fuzz.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vorn::platform::json;
  const auto text = vorn::fuzz::as_text(data, size);

  auto value = json::parse(text);
  auto ordered = json::parse_ordered(text);
  vorn::fuzz::check(value.has_value() == ordered.has_value(),
                    "parse and parse_ordered disagree on", text);
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  const auto written = json::dump(*value);
  auto again = json::parse(written);
  vorn::fuzz::check(again.has_value(), "written value not readable", written);
  vorn::fuzz::check(json::dump(*again) == written, "writing is not stable", written);

  const auto written_ordered = json::dump(*ordered, 2);
  vorn::fuzz::check(json::parse_ordered(written_ordered).has_value(),
                    "written ordered value not readable", written_ordered);

  // Collecting duplicates instead of refusing them takes every text the
  // strict form takes.
  std::vector<std::string> duplicates;
  json::ParseOptions lenient;
  lenient.duplicate_keys = &duplicates;
  vorn::fuzz::check(json::parse(text, lenient).has_value(), "lenient parse refused", text);
  vorn::fuzz::check(duplicates.empty(), "duplicates in a strictly read text", text);
  return 0;
}
