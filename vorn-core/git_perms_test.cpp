/*
 * Covers the grammar from the inside out: first single patterns, then one tag's values, then whole
 * tag lists. The refusal tables compare both the error kind and the exact message, so a change of
 * wording fails here as well. Several cases break two rules at once or sit right on a limit, which
 * fixes the order of the parser's checks and not only their presence.
 */
#include "vorn-core/git_perms.hpp"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using Kind = PatternSegment::Kind;

TEST(RefPattern, ParsesValidPatternsIntoSegments) {
  auto p = RefPattern::parse("refs/heads/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->as_str(), "refs/heads/*");
  ASSERT_EQ(p->segments.size(), 3u);
  // The leading "refs" is stored as an ordinary literal, which is why this pattern has three
  // segments and not two.
  EXPECT_EQ(p->segments[0], (PatternSegment{Kind::Literal, "refs"}));
  EXPECT_EQ(p->segments[2], (PatternSegment{Kind::Wildcard, "*"}));

  auto rest = RefPattern::parse("refs/tags/**");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->segments.back().kind, Kind::RestOfRef);

  // The last two patterns sit exactly on the limit of three wildcards; in the second of them "**"
  // counts as one.
  for (const char* ok : {"refs/heads/main", "refs/heads/release-1.2_x", "refs/*/*/*", "refs/*/*/**"}) {
    EXPECT_TRUE(RefPattern::parse(ok)) << ok;
  }
}

TEST(RefPattern, RefusesMalformedPatterns) {
  using E = PatternError::Kind;
  const struct {
    std::string text;
    E kind;
    std::string message;
  } cases[] = {
      {"", E::Empty, "pattern is empty"},
      {"refs/" + std::string(252, 'a'), E::TooLong, "pattern exceeds 256 chars"},
      {"heads/main", E::NotUnderRefs, "pattern must start with 'refs/'"},
      {"refs", E::NotUnderRefs, "pattern must start with 'refs/'"},
      {"Refs/heads/x", E::NotUnderRefs, "pattern must start with 'refs/'"},
      {"refs/heads/**/x", E::RestNotLast, "** must be the last segment"},
      {"refs/**/**", E::RestNotLast, "** must be the last segment"},
      {"refs/heads/feat*", E::InvalidSegment, "invalid segment: \"feat*\""},
      {"refs/heads//x", E::InvalidSegment, "invalid segment: \"\""},
      {"refs/", E::InvalidSegment, "invalid segment: \"\""},
      {"refs/heads/a?", E::InvalidSegment, "invalid segment: \"a?\""},
      {"refs/heads/[ab]", E::InvalidSegment, "invalid segment: \"[ab]\""},
      {"refs/heads/caf\xC3\xA9", E::InvalidSegment, "invalid segment: \"caf\xC3\xA9\""},
      {"refs/heads/a b", E::InvalidSegment, "invalid segment: \"a b\""},
      {"refs/*/*/*/*", E::TooManyWildcards, "pattern exceeds 3 wildcards"},
      {"refs/*/*/*/**", E::TooManyWildcards, "pattern exceeds 3 wildcards"},
  };
  for (const auto& c : cases) {
    auto p = RefPattern::parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().kind, c.kind) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
  // 256 bytes is the limit, not an error.
  EXPECT_TRUE(RefPattern::parse("refs/" + std::string(251, 'a')));
}

// The iterators do not convert to std::string, so the braces select the vector's range constructor
// and not a list of two strings. The parsers take spans, so the strings need an owner like this
// vector.
std::vector<std::string> values(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ProtectionTag, ReadsRuleWordsAndWarnsAboutUnknownOnes) {
  // Mixes known words with an unknown one, an empty one, a repeated one and one in the wrong case.
  auto v = values({"refs/heads/main", "push:member", "no-force-push", "frobnicate", "no-delete", "", "require-patch",
                   "no-delete", "NO-DELETE"});
  auto r = parse_protection_tag_with_warnings(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rule.pattern.as_str(), "refs/heads/main");
  EXPECT_EQ(r->rule.push_role, MemberRole(MemberRole::Member));
  EXPECT_TRUE(r->rule.no_force_push);
  EXPECT_TRUE(r->rule.no_delete);
  EXPECT_TRUE(r->rule.require_patch);
  // Warnings keep the order of the words. The repeated "no-delete" adds none, while "NO-DELETE"
  // does because words are matched case-sensitively.
  EXPECT_EQ(r->warnings, values({"frobnicate", "", "NO-DELETE"}));

  auto plain = parse_protection_tag(v);
  ASSERT_TRUE(plain);
  // The plain parser must give the same rule for the same input and differ only in leaving out the
  // warnings.
  EXPECT_EQ(*plain, r->rule);
}

TEST(ProtectionTag, UnknownWordAloneGivesARuleWithNoEffect) {
  // Two values satisfy the length check even though the second is not a known rule word, so the
  // tag parses.
  auto v = values({"refs/heads/*", "frobnicate"});
  auto r = parse_protection_tag_with_warnings(v);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->rule.push_role);
  EXPECT_FALSE(r->rule.no_force_push || r->rule.no_delete || r->rule.require_patch);
  EXPECT_EQ(r->warnings, values({"frobnicate"}));
}

TEST(ProtectionTag, MostPrivilegedPushRoleWins) {
  // Owner wins from either position. In the last case Admin replaces Member, and the later
  // "push:member" does not lower it again.
  const struct {
    std::vector<std::string> words;
    MemberRole::Value want;
  } cases[] = {
      {values({"push:admin", "push:owner"}), MemberRole::Owner},
      {values({"push:owner", "push:admin"}), MemberRole::Owner},
      {values({"push:member", "push:admin", "push:member"}), MemberRole::Admin},
  };
  for (const auto& c : cases) {
    std::vector<std::string> v = {"refs/heads/main"};
    v.insert(v.end(), c.words.begin(), c.words.end());
    auto r = parse_protection_tag(v);
    ASSERT_TRUE(r);
    // Compares the optional itself, so a missing role fails the check without being dereferenced.
    EXPECT_EQ(r->push_role, MemberRole(c.want));
  }
}

TEST(ProtectionTag, RefusesShortTagsBadPatternsAndBadRoles) {
  using E = RuleParseError::Kind;
  // "guest" and "bot" are valid role words elsewhere but not after "push:", "Admin" fails on its
  // case, and "push:" leaves an empty role. In that last row the valid word before it does not
  // save the tag.
  const struct {
    std::vector<std::string> v;
    E kind;
    std::string message;
  } cases[] = {
      {{}, E::TagTooShort, "vorn-protect tag needs pattern + at least one rule"},
      {values({"refs/heads/main"}), E::TagTooShort, "vorn-protect tag needs pattern + at least one rule"},
      {values({"heads/main", "no-delete"}), E::InvalidPattern, "invalid pattern: pattern must start with 'refs/'"},
      {values({"refs/heads/main", "push:guest"}), E::InvalidRole, "invalid role in push rule: \"guest\""},
      {values({"refs/heads/main", "push:bot"}), E::InvalidRole, "invalid role in push rule: \"bot\""},
      {values({"refs/heads/main", "push:Admin"}), E::InvalidRole, "invalid role in push rule: \"Admin\""},
      {values({"refs/heads/main", "no-delete", "push:"}), E::InvalidRole, "invalid role in push rule: \"\""},
  };
  for (const auto& c : cases) {
    auto r = parse_protection_tag_with_warnings(c.v);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The temporary vector lives until the end of this statement. That is long enough, since the
  // returned error owns its strings.
  auto bad_pattern = parse_protection_tag(values({"refs/heads/**/x", "no-delete"}));
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().pattern_error.kind, PatternError::Kind::RestNotLast);
  EXPECT_EQ(bad_pattern.error().message(), "invalid pattern: ** must be the last segment");
}

TEST(ProtectionTag, UnknownRuleErrorHasItsText) {
  RuleParseError e;
  // Set by hand, because the parsers report unknown words as warnings and never return this kind.
  e.kind = RuleParseError::Kind::UnknownRule;
  e.text = "frob";
  EXPECT_EQ(e.message(), "unknown rule: \"frob\"");
  // text still holds "frob" here, and the message for this kind must not show it.
  e.kind = RuleParseError::Kind::TooManyRules;
  EXPECT_EQ(e.message(), "exceeds max 50 rules per repo");
}

// Builds the shortest tag that passes the length check: name, pattern and one rule word.
platform::nostr::Tag protect(std::string pattern, std::string word) {
  return {"vorn-protect", std::move(pattern), std::move(word)};
}

TEST(ProtectionTags, TakesOnlyProtectTagsInOrder) {
  // The name in another case and the empty tag must be skipped without an error; the empty one has
  // no element 0 to compare.
  std::vector<platform::nostr::Tag> tags = {
      {"d", "repo"},
      protect("refs/heads/main", "no-force-push"),
      {"Vorn-Protect", "refs/heads/x", "no-delete"},
      {},
      {"vorn-protect", "refs/tags/*", "odd", "require-patch", "strange"},
      {"clone", "https://example.com/r.git"},
  };
  auto r = parse_protection_tags(tags);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rules.size(), 2u);
  EXPECT_EQ(r->rules[0].pattern.as_str(), "refs/heads/main");
  EXPECT_TRUE(r->rules[0].no_force_push);
  EXPECT_EQ(r->rules[1].pattern.as_str(), "refs/tags/*");
  EXPECT_TRUE(r->rules[1].require_patch);
  // Warnings from all tags end up in one flat list, without a link to the rule they came from.
  EXPECT_EQ(r->warnings, values({"odd", "strange"}));
}

TEST(ProtectionTags, FiftyRulesParseAndAFiftyFirstFailsEvenIfMalformed) {
  std::vector<platform::nostr::Tag> tags;
  // Each pattern is different here, but only the number of tags counts towards the limit.
  for (int i = 0; i < 50; ++i) tags.push_back(protect("refs/heads/b" + std::to_string(i), "no-delete"));
  auto ok = parse_protection_tags(tags);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rules.size(), 50u);

  // Alone this tag would give TagTooShort. The count is checked first, so the result is
  // TooManyRules.
  tags.push_back({"vorn-protect"});
  auto over = parse_protection_tags(tags);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, RuleParseError::Kind::TooManyRules);
  EXPECT_EQ(over.error().message(), "exceeds max 50 rules per repo");
}

TEST(ProtectionTags, FirstFailingTagEndsTheWalk) {
  std::vector<platform::nostr::Tag> tags = {
      protect("refs/heads/main", "no-delete"),
      protect("refs/heads/x", "push:guest"),
      protect("nope", "no-delete"),
  };
  // The second tag fails on its role. The third would give InvalidPattern, so the error kind shows
  // that the walk stopped before it.
  auto r = parse_protection_tags(tags);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuleParseError::Kind::InvalidRole);
}

}  // namespace
}  // namespace vorn::core
