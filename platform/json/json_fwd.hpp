#pragma once
// The light half of platform/json: the JSON types by name and the error type,
// for headers that only pass JSON values along.

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorn::platform::json {

using Json = nlohmann::json;                // objects keep keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

struct JsonError {
  std::string text;
  // Where a parse error was found: 1-based line, and 1-based column counted
  // in characters. 0 for errors of the field readers.
  std::size_t line = 0;
  std::size_t column = 0;

  const std::string& message() const { return text; }
};

}  // namespace vorn::platform::json
