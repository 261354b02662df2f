#pragma once
// Strict JSON parsing (no duplicate members, no trailing text, errors with
// line and column) and typed field readers whose errors name the field, on
// nlohmann-json. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json_fwd.hpp"
#include "platform/json/write.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::json {

// The members of a document to build, for a reader that needs a few fields
// of a large answer. Each entry names a member of an object; an entry with
// no entries of its own is built whole. An array stands for its elements:
// each is built by the array's own entry. A value that is not an object
// where members are named (a string where an object was expected) is built
// as it is.
struct Projection {
  std::map<std::string, Projection, std::less<>> members;
  bool whole = false;

  // Builds the member at `path` (names from here down) whole, or as `below`
  // says; a member already built whole stays whole.
  Projection& keep(std::initializer_list<std::string_view> path);
  Projection& keep(std::initializer_list<std::string_view> path, Projection below);
};

struct ParseOptions {
  // Deeper nesting is refused, so hostile input cannot exhaust the stack of
  // the recursive code that later walks or writes the value.
  std::size_t max_depth = 512;
  // When set, a duplicate object member is not refused: the later value
  // wins and the member's JSON Pointer (RFC 6901, "/params/arguments/x") is
  // appended here, so a caller can refuse duplicates only where they matter.
  std::vector<std::string>* duplicate_keys = nullptr;
  // Read the first JSON value and ignore whatever follows it (a stream of
  // values whose reader wants only one).
  bool first_value_only = false;
  // When set, only what it names is built. The rest is still read and
  // checked in full (syntax, UTF-8, duplicate members, depth), so a text is
  // refused exactly as without it.
  const Projection* projection = nullptr;
  // When set, called now and then with an offset of the text below which
  // the parser reads nothing again, so that a caller holding a large text
  // can give that part of its memory back while the parse goes on (the
  // bytes there may change afterwards). Line and column of an error are
  // counted as the parse goes then, and come out as without it.
  std::function<void(std::size_t)> give_back;
  // At least this many bytes go back in one call.
  std::size_t give_back_step = std::size_t{1} << 20;
};

// One JSON text (RFC 8259) with nothing but white space after it. Refused:
// syntax errors, invalid UTF-8, lone surrogate escapes, duplicate object
// members (at any depth), nesting deeper than max_depth. Error texts, with
// their JsonErrorKind:
//   duplicate key "x" at line 3, column 5                   duplicate_member
//   syntax error in object: unexpected end of input (expected '}') at line 1, column 7
//   syntax error: unexpected ',' (expected a value) at line 2, column 3
//   syntax error: invalid literal (expected end of input) at line 1, column 4
//                                                            trailing_data
//   nesting deeper than 512 levels at line 1, column 513    too_deep
// (the key is shown in quoted form, and decoded in JsonError::member; line
// and column also in JsonError). Both forms take time linear in the text.
// Duplicates are refused unless options.duplicate_keys collects them.
[[nodiscard]] vorn::Result<Json, JsonError> parse(std::string_view text, const ParseOptions& options = {});
[[nodiscard]] vorn::Result<OrderedJson, JsonError> parse_ordered(std::string_view text,
                                                                 const ParseOptions& options = {});

// Compact (indent < 0) or indented text. Strings and numbers are written as
// JSON.stringify writes them (0.00001, 1.5e-7, 2 for 2.0; see write.hpp).
// Never throws: invalid UTF-8 inside strings is written as U+FFFD.
std::string dump(const Json& value, int indent = -1);
std::string dump(const OrderedJson& value, int indent = -1);
// The same text, appended to `out` (a writer of a larger text).
void dump_to(std::string& out, const Json& value, int indent = -1);

// What a value is, in the words of "invalid type: {}, expected ..." texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (quoted form), "sequence", "map".
std::string describe(const Json& value);

// ---- typed readers --------------------------------------------------------
//
// Field readers look `field` up in `object`; `path` is the dotted name of
// `object` itself ("" at the top), so errors name the full path:
//   missing field `agent.name`
//   field `agent.name` must be a string
//   field `agent.port` must be an integer
//   field `agent.port` is out of range (must be between 0 and 65535)
//   field `agent` must be an object        (when `object` is not an object)
// Value readers (as_*) check a value already in hand; `path` is its own full
// name, e.g. index_path("tags", 2) == "tags[2]".
// Optional readers give nullopt (or nullptr) for an absent field or null.
// Integers must be JSON integers (1.0 is not); numbers accept both.
//
// Every template is instantiated for Json and OrderedJson.

std::string join_path(std::string_view prefix, std::string_view field);  // "a" + "b" -> "a.b"
std::string index_path(std::string_view prefix, std::size_t index);      // "a", 2 -> "a[2]"
// "missing field `<path>.<field>`", of kind missing_field.
std::unexpected<JsonError> missing_field_error(std::string_view path, std::string_view field);

template <class J>
[[nodiscard]] vorn::Result<std::string, JsonError> as_string(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<bool, JsonError> as_bool(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<std::int64_t, JsonError> as_int64(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<std::uint64_t, JsonError> as_uint64(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<std::int64_t, JsonError> as_int_in(const J& value, std::string_view path, std::int64_t min,
                                                              std::int64_t max);
template <class J>
[[nodiscard]] vorn::Result<std::uint64_t, JsonError> as_uint_in(const J& value, std::string_view path,
                                                                std::uint64_t max);
template <class J>
[[nodiscard]] vorn::Result<double, JsonError> as_number(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> as_array(const J& value, std::string_view path);
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> as_object(const J& value, std::string_view path);

// Any integral type, range-checked against T (bool excluded).
template <class T, class J>
[[nodiscard]] vorn::Result<T, JsonError> as_int(const J& value, std::string_view path) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    auto v = as_int_in(value, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = as_uint_in(value, path, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
}

// The member, or nullptr when absent; an error when `object` is not an object.
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> find_field(const J& object, std::string_view field,
                                                           std::string_view path = {});

template <class J>
[[nodiscard]] vorn::Result<std::string, JsonError> get_string(const J& object, std::string_view field,
                                                              std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<bool, JsonError> get_bool(const J& object, std::string_view field,
                                                     std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::int64_t, JsonError> get_int64(const J& object, std::string_view field,
                                                              std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::uint64_t, JsonError> get_uint64(const J& object, std::string_view field,
                                                                std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<double, JsonError> get_number(const J& object, std::string_view field,
                                                         std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> get_array(const J& object, std::string_view field,
                                                          std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> get_object(const J& object, std::string_view field,
                                                           std::string_view path = {});

template <class J>
[[nodiscard]] vorn::Result<std::optional<std::string>, JsonError> get_optional_string(const J& object,
                                                                                      std::string_view field,
                                                                                      std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::optional<bool>, JsonError> get_optional_bool(const J& object, std::string_view field,
                                                                             std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::optional<std::int64_t>, JsonError> get_optional_int64(const J& object,
                                                                                      std::string_view field,
                                                                                      std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::optional<std::uint64_t>, JsonError> get_optional_uint64(const J& object,
                                                                                        std::string_view field,
                                                                                        std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<std::optional<double>, JsonError> get_optional_number(const J& object,
                                                                                 std::string_view field,
                                                                                 std::string_view path = {});
// nullptr when absent or null.
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> get_optional_array(const J& object, std::string_view field,
                                                                   std::string_view path = {});
template <class J>
[[nodiscard]] vorn::Result<const J*, JsonError> get_optional_object(const J& object, std::string_view field,
                                                                    std::string_view path = {});

template <class T, class J>
[[nodiscard]] vorn::Result<T, JsonError> get_int(const J& object, std::string_view field, std::string_view path = {}) {
  auto member = find_field(object, field, path);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return missing_field_error(path, field);
  return as_int<T>(**member, join_path(path, field));
}

template <class T, class J>
[[nodiscard]] vorn::Result<std::optional<T>, JsonError> get_optional_int(const J& object, std::string_view field,
                                                                         std::string_view path = {}) {
  auto member = find_field(object, field, path);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
  auto v = as_int<T>(**member, join_path(path, field));
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{*v};
}

}  // namespace vorn::platform::json
