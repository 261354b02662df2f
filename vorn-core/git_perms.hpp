#pragma once
// Git ref-protection rules: the "vorn-protect" tags of a repository
// announcement (kind 30617). Only the grammar and the data live here; no ref
// is matched against a pattern and no rule is enforced.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"
#include "vorn-core/channel.hpp"

namespace vorn::core {

inline constexpr std::string_view kProtectTagName = "vorn-protect";
inline constexpr std::size_t kMaxPatternBytes = 256;
inline constexpr std::size_t kMaxPatternWildcards = 3;
inline constexpr std::size_t kMaxProtectionRules = 50;

struct PatternSegment {
  enum class Kind {
    Literal,    // the text itself
    Wildcard,   // "*": one segment
    RestOfRef,  // "**": the rest of the ref; only as the last segment
  };
  Kind kind = Kind::Literal;
  std::string text;  // as written ("*" and "**" for the wildcards)

  bool operator==(const PatternSegment&) const = default;
};

struct PatternError {
  enum class Kind { Empty, TooLong, NotUnderRefs, InvalidSegment, RestNotLast, TooManyWildcards };
  Kind kind = Kind::Empty;
  std::string segment;  // InvalidSegment only

  std::string message() const;
  bool operator==(const PatternError&) const = default;
};

struct RefPattern {
  std::string text;  // as written
  std::vector<PatternSegment> segments;

  // At most 256 bytes, under "refs/", "/"-separated non-empty segments of
  // ASCII letters, digits, "-", "_" and "."; "*" anywhere, "**" last; at
  // most three wildcards in all.
  [[nodiscard]] static vorn::Result<RefPattern, PatternError> parse(std::string_view text);

  const std::string& as_str() const { return text; }
  bool operator==(const RefPattern&) const = default;
};

struct ProtectionRule {
  RefPattern pattern;
  std::optional<MemberRole> push_role;  // owner, admin or member
  bool no_force_push = false;
  bool no_delete = false;
  bool require_patch = false;

  bool operator==(const ProtectionRule&) const = default;
};

struct RuleParseError {
  enum class Kind {
    TagTooShort,     // no pattern or no rule word
    TooManyRules,    // a 51st protection tag
    InvalidPattern,  // carries pattern_error
    UnknownRule,     // carries text; the parsers return unknown words as warnings instead
    InvalidRole,     // carries text: the role after "push:"
  };
  Kind kind = Kind::TagTooShort;
  PatternError pattern_error;
  std::string text;

  std::string message() const;
  bool operator==(const RuleParseError&) const = default;
};

struct ProtectionRuleWithWarnings {
  ProtectionRule rule;
  std::vector<std::string> warnings;  // rule words not recognised, in order
};

struct ProtectionRules {
  std::vector<ProtectionRule> rules;  // in tag order
  std::vector<std::string> warnings;  // in tag order
};

// values: the tag's elements after "vorn-protect" (pattern, then rule words).
[[nodiscard]] vorn::Result<ProtectionRuleWithWarnings, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values);
[[nodiscard]] vorn::Result<ProtectionRule, RuleParseError> parse_protection_tag(std::span<const std::string> values);

// Every tag named exactly "vorn-protect", in order; other tags are ignored.
[[nodiscard]] vorn::Result<ProtectionRules, RuleParseError> parse_protection_tags(
    std::span<const platform::nostr::Tag> tags);

}  // namespace vorn::core
