#pragma once
// A JSON document edited without disturbing what the edit does not touch:
// every number and string keeps the exact text it was read with (integers
// past 64 bits, "1.10", "1e2", "\u00e9" escapes), so rewriting a file that
// other programs own changes only the members that were meant to change.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::json {

class RawValue {
 public:
  enum class Kind { scalar, array, object };
  struct Member;

  // A scalar from its JSON text (a number, a string with its quotes, true,
  // false or null), taken as it stands.
  static RawValue scalar(std::string text);
  static RawValue array();
  static RawValue object();
  // The value as dump() writes it; objects and arrays become members and
  // elements, so later edits can reach inside.
  static RawValue from(const Json& value);

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_array() const { return kind_ == Kind::array; }
  // The JSON text of a scalar.
  const std::string& text() const { return text_; }
  const std::vector<Member>& members() const { return members_; }
  const std::vector<RawValue>& items() const { return items_; }

  // The member named `key` (decoded), or nullptr; objects only.
  RawValue* find(std::string_view key);
  const RawValue* find(std::string_view key) const;
  // Sets the member, replacing a value of that name in its place or
  // appending it; returns whether one was there. Objects only.
  bool set(std::string_view key, RawValue value);

  // Sorts the members of this object and of every object inside it by
  // their decoded names, in byte order.
  void sort_keys();

 private:
  friend class RawParser;
  Kind kind_ = Kind::scalar;
  std::string text_ = "null";
  std::vector<Member> members_;
  std::vector<RawValue> items_;
};

struct RawValue::Member {
  std::string key;       // decoded, for lookups and sorting
  std::string key_text;  // as read, with its quotes and escapes
  RawValue value;
};

// The same strict reading as parse() (same errors), keeping every text;
// unlike parse(), a number past the range of a double (1e400) is kept too,
// since its value is never needed.
[[nodiscard]] vorn::Result<RawValue, JsonError> parse_preserving(std::string_view text);

// Written as dump() writes it (indent < 0 compact, else one member or
// element per line, "key": value, "[]" and "{}" for empty ones), every
// scalar with its own text.
std::string dump(const RawValue& value, int indent = -1);

}  // namespace vorn::platform::json
