/*
 * Checks member coordinate parsing, the tag form of a member, and the two ways to build a project:
 * from separate fields and from a ready tag list. Each test is a table of inputs with the exact
 * result or refusal text expected. The builder tables hold closures rather than finished results,
 * so every input must live inside its closure until run_cases calls it. Several rows carry two
 * faults at once; the text they expect fixes which check runs first, so reordering checks in the
 * builder breaks them even when every rule still holds.
 */
#include "vorn-sdk/builders/projects.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// Joins the parts without checking them, so the same helper makes malformed coordinates on
// purpose: an upper-case owner with kOwnerUpper, or an empty repository id with member(""), whose
// text ends in a colon.
std::string member(std::string_view repo, const std::string& owner = kOwner) {
  return "30617:" + owner + ":" + std::string(repo);
}

// The ids run from r0 to r(n-1) and so are distinct: members(65) can only trip the member cap, not
// the duplicate rule. No member has a relay, so each one becomes a two-element tag.
std::vector<ProjectMemberCoord> members(std::size_t n) {
  std::vector<ProjectMemberCoord> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({member("r" + std::to_string(i)), std::nullopt});
  return out;
}

// The kind is looked at first, then the owner, then the repository id. A text without a colon
// counts as all kind: "no-colon" is refused for its kind, while a bare "30617" passes that step
// and fails on an empty owner. A missing repository id and an empty one give the same refusal.
// Only the first two colons separate, so "a:b:c" survives as one id.
TEST(ProjectMemberCoordTest, ParseFull) {
  struct Case {
    std::string text;
    std::string want;  // coordinate, or the display text of the refusal
    // Decides how `want` is read, and must agree with whether parsing succeeded.
    bool ok;
  } cases[] = {
      {member("vorn"), member("vorn"), true},
      {member("a:b:c"), member("a:b:c"), true},  // the rest may hold colons
      {"30618:" + kOwner + ":x", "invalid input: member coordinate must start with '30617:' (got kind \"30618\")",
       false},
      {"no-colon", "invalid input: member coordinate must start with '30617:' (got kind \"no-colon\")", false},
      {"30617", "invalid input: member owner must be a 64-character hex pubkey (got \"\")", false},
      {"30617:abc:x", "invalid input: member owner must be a 64-character hex pubkey (got \"abc\")", false},
      {member("x", kOwnerUpper), "invalid input: member owner hex must be lowercase", false},
      {"30617:" + kOwner, "invalid input: member coordinate repo-d must not be empty", false},
      {member(""), "invalid input: member coordinate repo-d must not be empty", false},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the input text is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.text);
    auto got = ProjectMemberCoord::parse_full(c.text);
    // Must be an ASSERT: on a mismatch the test has to stop before the branches below read a value
    // or an error that the result does not hold. The rows after the failing one are then not run.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->coordinate, c.want);
      EXPECT_FALSE(got->relay.has_value());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// An absent relay must leave the tag at two elements, not add an empty third one.
TEST(ProjectMemberCoordTest, TagParts) {
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ((ProjectMemberCoord{member("a"), std::nullopt}.to_tag_parts()),
            (std::vector<std::string>{"a", member("a")}));
  EXPECT_EQ((ProjectMemberCoord{member("a"), "wss://r"}.to_tag_parts()),
            (std::vector<std::string>{"a", member("a"), "wss://r"}));
}

// The fields come out in a fixed order: slug, name, description, members, channel, visibility.
// Refusals of the slug, channel and visibility values name no rule; those that end in "(rule:
// ...)" have the same wording as the tag list refusals in the next test.
TEST(ProjectTest, BuildFromFields) {
  using M = std::vector<ProjectMemberCoord>;
  // Takes owning strings and copies them into the returned closure. The builder wants views, and
  // arguments such as repeat("n", 256) are temporaries that are gone by the time the closure runs.
  auto project = [](std::string slug, std::optional<std::string> name, std::optional<std::string> description, M ms,
                    std::optional<std::string> channel, std::optional<std::string> visibility) {
    return [=] {
      // Takes its argument by reference so that the view points into the closure's own copy; a
      // by-value parameter would die on return and leave the view dangling. The return type is
      // spelled out because the two returns have different types.
      auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (s) return std::string_view(*s);
        return std::nullopt;
      };
      return build_project(slug, opt(name), opt(description), ms, opt(channel), opt(visibility));
    };
  };
  // Upper case on purpose: a builder that parsed the UUID and printed it again in the usual lower
  // case would fail the first row.
  const std::string upper_channel = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  // Limits are tested on both sides: 64 members and a 256-byte name pass, 65 and 257 do not. The
  // 1025-byte slug comes with a bad channel, and the bad channel with a bad visibility, which
  // fixes the order slug, channel, visibility. Two members that differ only in relay still count
  // as duplicates. The doubled "invalid input:" arises because the parser's whole display text is
  // placed inside the envelope's own refusal.
  run_cases({
      {.name = "all fields, channel kept as given",
       .build = project("tooling", "Tooling", "All of it", {{member("a"), "wss://r"}, {member("b"), std::nullopt}},
                        upper_channel, "unlisted"),
       .kind = 30621,
       .tags = {{"d", "tooling"},
                {"name", "Tooling"},
                {"description", "All of it"},
                {"a", member("a"), "wss://r"},
                {"a", member("b")},
                {"vorn-channel", upper_channel},
                {"vorn-visibility", "unlisted"}},
       .content = ""},
      {.name = "slug only", .build = project("p", {}, {}, {}, {}, {}), .kind = 30621, .tags = {{"d", "p"}}},
      {.name = "64 members and a name of 256 bytes",
       .build = project("p", repeat("n", 256), {}, members(64), {}, "listed"),
       .kind = 30621,
       .tags =
           [] {
             // Expects 67 tags: the slug, the name, 64 members and the visibility. Member tags
             // come from to_tag_parts, whose layout the TagParts test pins separately.
             std::vector<Tag> t{{"d", "p"}, {"name", repeat("n", 256)}};
             for (auto& m : members(64)) t.push_back(m.to_tag_parts());
             t.push_back({"vorn-visibility", "listed"});
             return t;
           }()},
      {.name = "empty slug",
       .build = project("", {}, {}, {}, {}, {}),
       .error = "invalid input: project slug must not be empty"},
      {.name = "slug too long",
       .build = project(repeat("s", 1025), {}, {}, {}, "bad", {}),
       .error = "invalid input: project slug must not exceed 1024 bytes (got 1025)"},
      {.name = "channel before visibility",
       .build = project("p", {}, {}, {}, "not-a-uuid", "public"),
       .error = "invalid input: vorn-channel must be a valid UUID (got \"not-a-uuid\")"},
      {.name = "bad visibility",
       .build = project("p", {}, {}, {}, {}, "Listed"),
       .error = "invalid input: vorn-visibility must be 'listed' or 'unlisted' (got \"Listed\")"},
      {.name = "65 members",
       .build = project("p", {}, {}, members(65), {}, {}),
       .error = "invalid input: project exceeds member cap of 64 (got 65) (rule: member-cap)"},
      {.name = "duplicate member with another relay",
       .build = project("p", {}, {}, {{member("a"), "wss://one"}, {member("a"), "wss://two"}}, {}, {}),
       .error = "invalid input: duplicate member coordinate \"" + member("a") + "\" (rule: member-duplicate)"},
      {.name = "malformed member",
       .build = project("p", {}, {}, {{member("a", kOwnerUpper), std::nullopt}}, {}, {}),
       .error = "invalid input: invalid input: member owner hex must be lowercase (rule: member-coordinate-malformed)"},
      {.name = "name too long",
       .build = project("p", repeat("n", 257), {}, {}, {}, {}),
       .error = "invalid input: 'name' tag exceeds 256 bytes (rule: metadata-length)"},
      {.name = "description too long",
       .build = project("p", {}, repeat("d", 2049), {}, {}, {}),
       .error = "invalid input: 'description' tag exceeds 2048 bytes (rule: metadata-length)"},
  });
}

// The checks run in stages: number of "d" tags, their value, member cap, member arity,
// coordinates, and then the metadata tags. Unlike build_project, this path accepts "anything" as a
// channel, since only the count and length of that tag are tested here. A "name" without a value
// is accepted too, yet it still counts when names are counted.
TEST(ProjectTest, EnvelopeOfTagLists) {
  // Copies the content and the tags into the closure, so each row owns what it later passes on.
  auto with_tags = [](std::string content, std::vector<Tag> tags) {
    return [=] { return build_project_with_tags(content, tags); };
  };
  // Stands before a bare "a" tag in the arity row. If each tag were checked completely in turn,
  // this coordinate would be refused first; the expected arity refusal shows that all arities are
  // checked before any parsing.
  const std::string bad_member = member("x", kOwnerUpper);
  // Arity counts the elements after the tag name, so a bare "a" has 0 and a coordinate, relay and
  // "extra" make 3. The duplicate row puts another member between the equal ones and gives the
  // second a relay, so neither neighbourhood nor relay may matter. An overlong "d" is reported
  // under the rule name d-empty.
  run_cases({
      {.name = "other tags and the order kept, content passed through",
       .build = with_tags("notes", {{"t", "x"},
                                    {"a", member("a"), "wss://r"},
                                    {"d", "p"},
                                    {"name"},
                                    {"auth", "anything"},
                                    {"vorn-channel", "anything"}}),
       .kind = 30621,
       .tags = {{"t", "x"},
                {"a", member("a"), "wss://r"},
                {"d", "p"},
                {"name"},
                {"auth", "anything"},
                {"vorn-channel", "anything"}},
       .content = "notes"},
      {.name = "no d tag, before everything else",
       .build = with_tags("", {{"a"}, {"name", "1"}, {"name", "2"}}),
       .error = "invalid input: project must have exactly one 'd' tag (rule: d-cardinality)"},
      {.name = "two d tags",
       .build = with_tags("", {{"d", "a"}, {"d", "b"}}),
       .error = "invalid input: project must have exactly one 'd' tag (rule: d-cardinality)"},
      {.name = "d without value",
       .build = with_tags("", {{"d"}}),
       .error = "invalid input: project 'd' tag must not be empty (rule: d-empty)"},
      {.name = "empty d",
       .build = with_tags("", {{"d", ""}}),
       .error = "invalid input: project 'd' tag must not be empty (rule: d-empty)"},
      {.name = "d too long",
       .build = with_tags("", {{"d", repeat("s", 1025)}}),
       .error = "invalid input: project 'd' tag exceeds 1024 bytes (rule: d-empty)"},
      {.name = "member cap counts every a tag",
       .build = with_tags("",
                          [] {
                            // The "d" tag is needed to get past the first check. Each of the 65
                            // bare "a" tags would also fail on arity, so the expected text proves
                            // that the cap is tested before that.
                            std::vector<Tag> t{{"d", "p"}};
                            for (int i = 0; i < 65; ++i) t.push_back({"a"});
                            return t;
                          }()),
       .error = "invalid input: project exceeds member cap of 64 (got 65) (rule: member-cap)"},
      {.name = "arity before any coordinate is parsed",
       .build = with_tags("", {{"d", "p"}, {"a", bad_member}, {"a"}}),
       .error = "invalid input: member 'a' tag must have 1 or 2 value elements (got 0) (rule: member-tag-arity)"},
      {.name = "three values",
       .build = with_tags("", {{"d", "p"}, {"a", member("a"), "wss://r", "extra"}}),
       .error = "invalid input: member 'a' tag must have 1 or 2 value elements (got 3) (rule: member-tag-arity)"},
      {.name = "malformed coordinate",
       .build = with_tags("", {{"d", "p"}, {"a", "30618:" + kOwner + ":x"}}),
       .error = "invalid input: invalid input: member coordinate must start with '30617:' (got kind \"30618\") "
                "(rule: member-coordinate-malformed)"},
      {.name = "empty repo id",
       .build = with_tags("", {{"d", "p"}, {"a", member("")}}),
       .error = "invalid input: invalid input: member coordinate repo-d must not be empty "
                "(rule: member-coordinate-malformed)"},
      {.name = "duplicate members",
       .build = with_tags("", {{"d", "p"}, {"a", member("a")}, {"a", member("b")}, {"a", member("a"), "wss://x"}}),
       .error = "invalid input: duplicate member coordinate \"" + member("a") + "\" (rule: member-duplicate)"},
      {.name = "two names",
       .build = with_tags("", {{"d", "p"}, {"name", "a"}, {"name"}}),
       .error = "invalid input: project must have at most one 'name' tag (rule: metadata-cardinality)"},
      {.name = "name checked before description",
       .build = with_tags("", {{"d", "p"}, {"description", "1"}, {"description", "2"}, {"name", repeat("n", 257)}}),
       .error = "invalid input: 'name' tag exceeds 256 bytes (rule: metadata-length)"},
      {.name = "two descriptions",
       .build = with_tags("", {{"d", "p"}, {"description", "1"}, {"description", "2"}}),
       .error = "invalid input: project must have at most one 'description' tag (rule: metadata-cardinality)"},
      {.name = "vorn-channel too long",
       .build = with_tags("", {{"d", "p"}, {"vorn-channel", repeat("c", 257)}}),
       .error = "invalid input: 'vorn-channel' tag exceeds 256 bytes (rule: metadata-length)"},
      {.name = "two visibilities",
       .build = with_tags("", {{"d", "p"}, {"vorn-visibility", "listed"}, {"vorn-visibility", "listed"}}),
       .error = "invalid input: project must have at most one 'vorn-visibility' tag (rule: metadata-cardinality)"},
      {.name = "visibility too long",
       .build = with_tags("", {{"d", "p"}, {"vorn-visibility", repeat("v", 257)}}),
       .error = "invalid input: 'vorn-visibility' tag exceeds 256 bytes (rule: metadata-length)"},
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
