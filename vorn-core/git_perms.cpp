/*
 * Turns protection tags into rules in two layers: a ref pattern is split into typed segments, then
 * joined with the rule words that follow it in the tag. parse_protection_tag_with_warnings does
 * this for one tag; the other two tag parsers call it, one dropping the warnings and one gathering
 * rules and warnings over a whole tag list. A bad pattern or push role ends the parse with an
 * error, while an unknown rule word is only kept as a warning.
 */
#include "vorn-core/git_perms.hpp"

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::core {

namespace {

namespace ascii = vorn::platform::text::ascii;

// '*' is not in the set, so a wildcard has to fill a whole segment: "feat*" is refused.
bool is_literal_char(char c) { return ascii::is_alnum(c) || c == '-' || c == '_' || c == '.'; }

std::unexpected<PatternError> pattern_error(PatternError::Kind kind, std::string segment = {}) {
  return std::unexpected(PatternError{kind, std::move(segment)});
}

std::unexpected<RuleParseError> rule_error(RuleParseError::Kind kind, std::string text = {}) {
  RuleParseError e;
  e.kind = kind;
  e.text = std::move(text);
  return std::unexpected(std::move(e));
}

}  // namespace

std::string PatternError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "pattern is empty";
    case Kind::TooLong:
      return "pattern exceeds " + std::to_string(kMaxPatternBytes) + " chars";
    case Kind::NotUnderRefs:
      return "pattern must start with 'refs/'";
    case Kind::InvalidSegment:
      return "invalid segment: " + platform::text::quoted(segment);
    case Kind::RestNotLast:
      return "** must be the last segment";
    case Kind::TooManyWildcards:
      return "pattern exceeds " + std::to_string(kMaxPatternWildcards) + " wildcards";
  }
  return "invalid pattern";
}

vorn::Result<RefPattern, PatternError> RefPattern::parse(std::string_view text) {
  if (text.empty()) return pattern_error(PatternError::Kind::Empty);
  // Counts bytes and lets exactly 256 through.
  if (text.size() > kMaxPatternBytes) return pattern_error(PatternError::Kind::TooLong);
  // The slash belongs to the test: a bare "refs" fails here, while "refs/" passes and fails later
  // on its empty second segment.
  if (!text.starts_with("refs/")) return pattern_error(PatternError::Kind::NotUnderRefs);

  RefPattern pattern;
  pattern.text = std::string(text);
  std::size_t wildcards = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view seg = text.substr(start, last ? std::string_view::npos : slash - start);

    if (seg == "*" || seg == "**") {
      if (seg == "**" && !last) {
        return pattern_error(PatternError::Kind::RestNotLast);
      }
      // "*" and "**" share one count, so the fourth of either kind fails.
      if (++wildcards > kMaxPatternWildcards) return pattern_error(PatternError::Kind::TooManyWildcards);
      pattern.segments.push_back(
          {seg == "*" ? PatternSegment::Kind::Wildcard : PatternSegment::Kind::RestOfRef, std::string(seg)});
    } else {
      // An empty segment has no character for the loop to refuse, so emptiness must be tested on
      // its own.
      bool ok = !seg.empty();
      for (char c : seg) ok = ok && is_literal_char(c);
      if (!ok) return pattern_error(PatternError::Kind::InvalidSegment, std::string(seg));
      pattern.segments.push_back({PatternSegment::Kind::Literal, std::string(seg)});
    }

    if (last) break;
    // After a trailing slash start equals text.size(); substr accepts that and yields an empty
    // segment, which is then refused.
    start = slash + 1;
  }
  return pattern;
}

std::string RuleParseError::message() const {
  switch (kind) {
    case Kind::TagTooShort:
      return "vorn-protect tag needs pattern + at least one rule";
    case Kind::TooManyRules:
      return "exceeds max " + std::to_string(kMaxProtectionRules) + " rules per repo";
    case Kind::InvalidPattern:
      return "invalid pattern: " + pattern_error.message();
    case Kind::UnknownRule:
      return "unknown rule: " + platform::text::quoted(text);
    case Kind::InvalidRole:
      return "invalid role in push rule: " + platform::text::quoted(text);
  }
  return "invalid protection rule";
}

vorn::Result<ProtectionRuleWithWarnings, RuleParseError> parse_protection_tag_with_warnings(
    std::span<const std::string> values) {
  // A pattern alone is too short. The check also makes values[0] and subspan(1) valid below.
  if (values.size() < 2) return rule_error(RuleParseError::Kind::TagTooShort);

  auto pattern = RefPattern::parse(values[0]);
  if (!pattern) {
    // rule_error sets only kind and text, so the nested pattern error is filled in here; message()
    // needs it.
    RuleParseError e;
    e.kind = RuleParseError::Kind::InvalidPattern;
    e.pattern_error = std::move(pattern.error());
    return std::unexpected(std::move(e));
  }

  ProtectionRuleWithWarnings out;
  out.rule.pattern = std::move(*pattern);
  // Words may repeat and come in any order, because a flag is only ever set and never cleared.
  for (const std::string& word : values.subspan(1)) {
    if (word.starts_with("push:")) {
      std::string_view role_text = std::string_view(word).substr(5);
      auto role = MemberRole::from_str(role_text);
      // The test for a failed parse must come first, as it guards the dereferences. Guest and Bot
      // are known roles but are not accepted for pushing.
      if (!role || *role == MemberRole::Guest || *role == MemberRole::Bot) {
        return rule_error(RuleParseError::Kind::InvalidRole, std::string(role_text));
      }
      // Smaller is more privileged: keep the most privileged push role.
      if (!out.rule.push_role || *role < *out.rule.push_role) out.rule.push_role = *role;
    } else if (word == "no-force-push") {
      out.rule.no_force_push = true;
    } else if (word == "no-delete") {
      out.rule.no_delete = true;
    } else if (word == "require-patch") {
      out.rule.require_patch = true;
    } else {
      // An empty word lands here too. A tag with only unknown words still succeeds, with no push
      // role and no flag set.
      out.warnings.push_back(word);
    }
  }
  return out;
}

vorn::Result<ProtectionRule, RuleParseError> parse_protection_tag(std::span<const std::string> values) {
  auto parsed = parse_protection_tag_with_warnings(values);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->rule);
}

vorn::Result<ProtectionRules, RuleParseError> parse_protection_tags(std::span<const platform::nostr::Tag> tags) {
  ProtectionRules out;
  for (const auto& tag : tags) {
    // The emptiness test guards tag[0].
    if (tag.empty() || tag[0] != kProtectTagName) continue;
    // Checked before the tag is parsed, so a 51st protection tag gives this error even if it is
    // malformed itself.
    if (out.rules.size() >= kMaxProtectionRules) return rule_error(RuleParseError::Kind::TooManyRules);
    // Skips the tag name. A tag holding nothing else gives an empty span and so TagTooShort.
    auto parsed = parse_protection_tag_with_warnings(std::span<const std::string>(tag).subspan(1));
    // One bad tag discards the rules gathered so far; there is no partial result.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.rules.push_back(std::move(parsed->rule));
    for (auto& w : parsed->warnings) out.warnings.push_back(std::move(w));
  }
  return out;
}

}  // namespace vorn::core
