#pragma once
// Lenient readers for JSON written by peers (relay answers, events, agents'
// messages, other programs' files), where a member that is absent or of
// another type simply is not there. They never fail and never throw: any
// value may be passed, and a value that is no object has no members. Where a
// wrong type must be reported, use the typed readers of json.hpp instead.
//
// Every template is instantiated for Json and OrderedJson.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"

namespace vorn::platform::json {

// The member `key` of `object`, or nullptr (absent, or `object` no object).
template <class J>
const J* member(const J& object, std::string_view key);
// The value at the end of a path of member names ({"status", "phase"}), or
// nullptr when a step is missing or a value on the way is no object. An
// empty path gives `object` itself.
template <class J>
const J* member_at(const J& object, std::initializer_list<std::string_view> path);

// The member's text when the member is a string; nullopt otherwise.
template <class J>
std::optional<std::string> text_member(const J& object, std::string_view key);
// The same at the end of a path (see member_at).
template <class J>
std::optional<std::string> text_at(const J& object, std::initializer_list<std::string_view> path);
// The member's text when it is a string; `fallback` otherwise.
template <class J>
std::string text_or(const J& object, std::string_view key, std::string_view fallback = {});

// A JSON integer that is not negative: unsigned when parsed, signed when
// built in code. Floating-point numbers (5.0 included) and everything else
// give nullopt.
template <class J>
std::optional<std::uint64_t> non_negative(const J& value);
// The member as a non-negative integer (see non_negative).
template <class J>
std::optional<std::uint64_t> unsigned_member(const J& object, std::string_view key);

}  // namespace vorn::platform::json
