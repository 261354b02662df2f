#pragma once
// UUIDs: version 4 from the OS random source, parsing of the usual written
// forms, canonical lowercase hyphenated output.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::platform::uuid {

struct UuidError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Random (version 4, RFC 4122 variant) from the OS random source.
  static Uuid v4();
  static Uuid nil() { return Uuid{}; }
  // Accepts hyphenated (8-4-4-4-12), 32 plain digits, braced "{...}" (of
  // the hyphenated form) and "urn:uuid:..." (of the hyphenated form), with
  // hex digits in either case and the "urn:uuid:" prefix in either case.
  // No surrounding white space. Never throws. The error is the reason alone
  // ("empty text", "group 5 has 11 hex digits, expected 12 ..."): callers
  // say what the text was for.
  [[nodiscard]] static vorn::Result<Uuid, UuidError> parse(std::string_view text);
  static bool is_valid(std::string_view text) { return parse(text).has_value(); }

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string to_string() const;
  // 32 lowercase hex digits, no hyphens.
  std::string to_simple_string() const;
  bool is_nil() const;
  // The version number (high nibble of byte 6): 4 for v4.
  int version() const { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace vorn::platform::uuid
