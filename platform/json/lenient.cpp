/*
 * Looks up members of JSON values by name and reads them as strings or unsigned integers, with a
 * missing member or mismatched type ending as nullptr, nullopt or a fallback. Lookups by name go
 * through member(); paths repeat it step by step, and the text and integer readers check the type
 * of what it finds. Returned pointers point into the caller's value and last no longer than it
 * does.
 */
#include "platform/json/lenient.hpp"

#include <nlohmann/json.hpp>

namespace vorn::platform::json {

template <class J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class J>
const J* member_at(const J& object, std::initializer_list<std::string_view> path) {
  const J* at = &object;
  for (const std::string_view key : path) {
    // `at` is not null here, because a failed step returns at once. If "leaf" holds a number, the
    // path nested, leaf, x reaches that number and the third step gives nullptr.
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

namespace {

template <class J>
std::optional<std::string> text_of(const J* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->template get<std::string>();
}

}  // namespace

template <class J>
std::optional<std::string> text_member(const J& object, std::string_view key) {
  return text_of(member(object, key));
}

template <class J>
std::optional<std::string> text_at(const J& object, std::initializer_list<std::string_view> path) {
  return text_of(member_at(object, path));
}

template <class J>
std::string text_or(const J& object, std::string_view key, std::string_view fallback) {
  const J* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->template get<std::string>();
}

template <class J>
std::optional<std::uint64_t> non_negative(const J& value) {
  // Must come before the signed test, which also holds for unsigned values: 18446744073709551615
  // read as int64 would become -1 and be dropped.
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.template get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

template <class J>
std::optional<std::uint64_t> unsigned_member(const J& object, std::string_view key) {
  const J* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return non_negative(*value);
}

// The template bodies are in this file, so a reader added to the header needs a line here or its
// callers elsewhere fail to link.
#define VORN_JSON_LENIENT(J)                                                                      \
  template const J* member(const J&, std::string_view);                                           \
  template const J* member_at(const J&, std::initializer_list<std::string_view>);                 \
  template std::optional<std::string> text_member(const J&, std::string_view);                    \
  template std::optional<std::string> text_at(const J&, std::initializer_list<std::string_view>); \
  template std::string text_or(const J&, std::string_view, std::string_view);                     \
  template std::optional<std::uint64_t> non_negative(const J&);                                   \
  template std::optional<std::uint64_t> unsigned_member(const J&, std::string_view);

VORN_JSON_LENIENT(Json)
VORN_JSON_LENIENT(OrderedJson)
#undef VORN_JSON_LENIENT

}  // namespace vorn::platform::json
