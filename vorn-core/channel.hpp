#pragma once
// Channel member roles and the cleaning of channel names.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::core {

// A member's role in a channel. The enumerators run from the most to the
// least privileged, so a smaller value is the more privileged role.
struct MemberRole {
  enum Value : std::uint8_t { Owner, Admin, Member, Guest, Bot };

  Value value = Member;

  constexpr MemberRole() = default;
  constexpr MemberRole(Value v) : value(v) {}  // NOLINT: a role is its value
  constexpr operator Value() const { return value; }

  // Exact, case-sensitive match of "owner", "admin", "member", "guest",
  // "bot"; otherwise the text "unknown member role: \"<input>\"".
  [[nodiscard]] static vorn::Result<MemberRole, std::string> from_str(std::string_view text);

  // The lowercase word.
  std::string_view as_str() const;
};

// Strips every leading whitespace or '#' and trailing whitespace; a '#'
// at the end or inside stays. The result is a sub-range of name.
std::string_view canonical_channel_name(std::string_view name);

}  // namespace vorn::core
