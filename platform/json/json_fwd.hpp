#pragma once
// The light half of platform/json: the JSON types by name and the error type,
// for headers that only pass JSON values along.

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorn::platform::json {

using Json = nlohmann::json;                 // objects keep keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// What went wrong, for callers that react to one kind of error; the text is
// for people.
enum class JsonErrorKind {
  syntax,            // not JSON (invalid UTF-8 and lone surrogates included)
  trailing_data,     // a complete value followed by more than white space
  duplicate_member,  // an object repeats a member name (see JsonError::member)
  too_deep,          // nesting deeper than ParseOptions::max_depth
  missing_field,     // field readers: the member is absent
  wrong_type,        // field readers: the value has another JSON type
  out_of_range,      // field readers: an integer outside the asked range
  resource,          // the parser ran out of memory
};

struct JsonError {
  std::string text;
  // Where a parse error was found: 1-based line, and 1-based column counted
  // in characters. 0 for errors of the field readers.
  std::size_t line = 0;
  std::size_t column = 0;
  JsonErrorKind kind = JsonErrorKind::syntax;
  // The repeated name of a duplicate_member error, as it was decoded.
  std::string member;

  const std::string& message() const { return text; }
};

}  // namespace vorn::platform::json
