/*
 * Pins down how repository announcements and project records are read, built and compared. One
 * helper makes relay-style events whose tags and time each test picks, and those heads are fed to
 * the builders, whose tag lists, timestamps and error texts are compared exactly. Tag order is
 * therefore part of what is tested: reordering a builder's output breaks these tests even when the
 * tags are the same. Error categories are checked beside the messages, with typed values that are
 * malformed giving User and bad relay data giving Other. The tests share nothing but constants, so
 * they can run in any order.
 */
#include "vorn-cli/src/commands/repos.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/commands/project_records.hpp"

namespace vorn::cli::commands {
namespace {

using platform::nostr::Event;
using platform::nostr::Tag;

// Has the shape of a public key, 64 lower-case hex digits, and serves both as the author of the
// test events and as the owner part of the member coordinates.
const std::string kOwner(64, 'a');

// The id and signature are fillers of the right length, not computed from the content. Tests that
// depend on time pass created_at themselves; the default of 100 lies below the 200 used for later
// heads.
Event event(std::vector<Tag> tags, std::int64_t created_at = 100, std::string id = std::string(64, '1')) {
  Event e;
  e.id = std::move(id);
  e.pubkey = kOwner;
  e.created_at = created_at;
  e.kind = 30617;
  e.tags = std::move(tags);
  e.sig = std::string(128, '0');
  return e;
}

// ---- shared readers -------------------------------------------------------------

TEST(CollabEventsTest, AnswersThatAreNoEventListFail) {
  // Round trip: a serialised event must be readable again, and the same event given twice stays
  // two entries, so the reader does not drop duplicates.
  const std::string good = platform::nostr::to_json(event({{"d", "x"}}));
  auto events = collab::parse_events("[" + good + "," + good + "]");
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 2u);
  EXPECT_TRUE(collab::parse_events("[]").value().empty());
  // In order: an object, a null, text that is no JSON, an event lacking most of its fields, and an
  // array element that is no object. One bad element refuses the whole answer instead of being
  // skipped, and an empty array is still a valid answer.
  for (const char* body : {"{}", "null", "not json", R"([{"id":"x"}])", "[1]"}) {
    SCOPED_TRACE(body);
    auto refused = collab::parse_events(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), CliError::Category::Other);
    EXPECT_TRUE(refused.error().message().starts_with("failed to parse relay response: ")) << refused.error().message();
  }
}

TEST(CollabEventsTest, TagReaders) {
  // The first two d tags have no value or an empty one, so first_value passes over both and stops
  // at "x" without reaching "y". The visibility word is compared with its case, so "Unlisted" does
  // not count.
  const Event e = event({{"d"}, {"d", ""}, {"d", "x"}, {"vorn-visibility", "Unlisted"}, {"d", "y"}});
  EXPECT_EQ(collab::first_value(e, "d"), "x");
  EXPECT_FALSE(collab::first_value(e, "name"));
  EXPECT_FALSE(collab::is_unlisted(e));
  // A "listed" tag in front does not settle the matter: one "unlisted" tag further on is enough.
  EXPECT_TRUE(collab::is_unlisted(event({{"vorn-visibility", "listed"}, {"vorn-visibility", "unlisted"}})));
}

TEST(CollabCanonicalTest, KeysLowerCasedAndUuidsInTheirOneForm) {
  // Upper-case keys are folded rather than refused. Project coordinates are stricter and refuse an
  // upper-case owner.
  EXPECT_EQ(collab::lower_hex64(std::string(64, 'A')).value(), std::string(64, 'a'));
  EXPECT_EQ(collab::lower_hex64("zz").error().message(), "must be a 64-character hex string: zz");
  const std::string canonical = "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  // Upper case, no hyphens, braces and the urn prefix all come down to one spelling. Channel tags
  // are compared as text, so two spellings of one channel would otherwise look like two bindings.
  for (const char* form : {"7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F", "7f1c2d3e4b5a4c6d8e7f9a0b1c2d3e4f",
                           "{7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f}", "urn:uuid:7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(collab::canonical_uuid(form).value(), canonical);
  }
  auto refused = collab::canonical_uuid("nope");
  ASSERT_FALSE(refused);
  // A malformed UUID is the user's typing and gives User, while the unreadable relay answers above
  // give Other.
  EXPECT_EQ(refused.error().category(), CliError::Category::User);
  EXPECT_EQ(refused.error().message(), "invalid UUID: nope");
}

// ---- announcements ---------------------------------------------------------------

TEST(RepoAnnouncementTest, CreateAddsTheChannelAfterTheBuilderTags) {
  // The channel is passed without hyphens and in upper case, and must come out canonical and last.
  // The description, web and relay arguments left empty add no tags of their own.
  auto built = repos::build_create_announcement("r", "n", std::nullopt, {"https://c"}, std::nullopt, {},
                                                "7F1C2D3E4B5A4C6D8E7F9A0B1C2D3E4F");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->tags, (std::vector<Tag>{{"d", "r"},
                                           {"name", "n"},
                                           {"clone", "https://c"},
                                           {"vorn-channel", "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}}));
  // Creation leaves the time unset; carry_over_from_head fills it in when an earlier announcement
  // has to be outranked.
  EXPECT_FALSE(built->created_at);
  // The builder's limits come before the channel.
  auto refused = repos::build_create_announcement("r", std::string(129, 'n'), std::nullopt, {}, std::nullopt, {}, "x");
  // Both the name (129 characters against a limit of 128) and the channel "x" are bad here, so the
  // message shows which check runs first.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category(), CliError::Category::Other);
  EXPECT_EQ(refused.error().message(),
            "build_repo_announcement failed: invalid input: name exceeds 128 characters (got 129)");
}

TEST(RepoAnnouncementTest, CreateOverAHeadKeepsItsRulesBindingAndMaintainers) {
  // The head mixes tags that must survive (rules, channel, maintainers, even a maintainers tag
  // without values) with ones that must not: its old name gives way to the new one, and auth is
  // dropped.
  const Event head = event({{"d", "r"},
                            {"vorn-protect", "refs/heads/main", "no-delete"},
                            {"name", "old"},
                            {"vorn-channel", "c1"},
                            {"maintainers", "k"},
                            {"maintainers"},
                            {"auth", "x"}},
                           1000);
  auto fresh = repos::build_create_announcement("r", "new", std::nullopt, {}, std::nullopt, {}, std::nullopt).value();
  // With the flag false the head's channel is kept. The clock value 10 lies behind the head's
  // 1000, so the time becomes 1000 + 1 = 1001, since a replacement has to be newer than what it
  // replaces.
  auto kept = repos::carry_over_from_head(fresh, head, false, 10);
  EXPECT_EQ(kept.tags, (std::vector<Tag>{{"d", "r"},
                                         {"name", "new"},
                                         {"vorn-protect", "refs/heads/main", "no-delete"},
                                         {"vorn-channel", "c1"},
                                         {"maintainers", "k"},
                                         {"maintainers"}}));
  EXPECT_EQ(kept.created_at, 1001);
  // With the flag true the head's vorn-channel tag is left out, taking the six tags above down to
  // five. Now the clock is ahead of 1001, so 5000 is used unchanged.
  auto rebound = repos::carry_over_from_head(fresh, head, true, 5000);
  EXPECT_EQ(rebound.tags.size(), 5u);
  EXPECT_EQ(rebound.created_at, 5000);
}

TEST(RepoAnnouncementTest, UpdatesKeepTheHeadsTagsAndAddOneSecond) {
  // Built to be awkward: d is not in front and appears twice, an auth tag is present, there are
  // two channels, and refs/heads/main has two rule tags with another pattern between them.
  const Event head = event({{"x"},
                            {"d", "r"},
                            {"d", "other"},
                            {"auth", "o", "", "s"},
                            {"vorn-channel", "a"},
                            {"vorn-protect", "refs/heads/main", "no-delete"},
                            {"t", "k"},
                            {"vorn-channel", "b"},
                            {"vorn-protect", "refs/heads/*", "no-delete"},
                            {"vorn-protect", "refs/heads/main", "require-patch"}},
                           1000);
  struct Case {
    repos::RepoTagChange change;
    std::vector<Tag> tags;
  };
  const Case cases[] = {
      {repos::BindChannel{"7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"},
       {{"d", "r"},
        {"x"},
        {"vorn-protect", "refs/heads/main", "no-delete"},
        {"t", "k"},
        {"vorn-protect", "refs/heads/*", "no-delete"},
        {"vorn-protect", "refs/heads/main", "require-patch"},
        {"vorn-channel", "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}}},
      {repos::SetProtection{{"vorn-protect", "refs/heads/main", "no-force-push"}},
       {{"d", "r"},
        {"x"},
        {"vorn-channel", "a"},
        {"t", "k"},
        {"vorn-channel", "b"},
        {"vorn-protect", "refs/heads/*", "no-delete"},
        {"vorn-protect", "refs/heads/main", "no-force-push"}}},
      {repos::RemoveProtection{"refs/heads/*"},
       {{"d", "r"},
        {"x"},
        {"vorn-channel", "a"},
        {"vorn-protect", "refs/heads/main", "no-delete"},
        {"t", "k"},
        {"vorn-channel", "b"},
        {"vorn-protect", "refs/heads/main", "require-patch"}}},
  };
  for (const auto& c : cases) {
    auto built = repos::build_updated_repo_announcement(head, c.change);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->tags, c.tags);
    // No clock is passed in, so the time is simply the head's 1000 plus one.
    EXPECT_EQ(built->created_at, 1001);
    EXPECT_EQ(built->kind, 30617);
  }
}

TEST(RepoAnnouncementTest, ALaterHeadHoldsTheChangeOnlyAsItWasMade) {
  const Tag rule{"vorn-protect", "refs/heads/main", "no-delete"};
  const repos::RepoTagChange set = repos::SetProtection{rule};
  const repos::RepoTagChange remove = repos::RemoveProtection{"refs/heads/main"};
  // Given in upper case on purpose: the comparison must use the canonical form, because that is
  // what the published tag contains.
  const repos::RepoTagChange bind = repos::BindChannel{"7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"};
  const Tag bound{"vorn-channel", "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"};
  struct Case {
    const char* name;
    const repos::RepoTagChange* change;
    std::vector<Tag> later;
    bool holds;
  };
  // A set holds when its exact tag is there and is the sole tag for its pattern, so a second
  // refs/heads/main tag makes it false even with the rule still present. A removal holds when no
  // tag has the pattern, whatever other patterns exist. A binding likewise must be the one channel
  // tag.
  const Case cases[] = {
      {"the rule among others", &set, {{"d", "r"}, {"vorn-protect", "refs/tags/*", "no-delete"}, rule}, true},
      {"the rule gone", &set, {{"d", "r"}, {"vorn-protect", "refs/tags/*", "no-delete"}}, false},
      {"other rules for the pattern", &set, {{"d", "r"}, {"vorn-protect", "refs/heads/main", "push:admin"}}, false},
      {"the rule and a second tag of its pattern",
       &set,
       {{"d", "r"}, rule, {"vorn-protect", "refs/heads/main", "no-force-push"}},
       false},
      {"the pattern without rules", &remove, {{"d", "r"}, {"vorn-protect", "refs/heads/*", "no-delete"}}, true},
      {"the pattern back", &remove, {{"d", "r"}, rule}, false},
      {"the binding, canonical", &bind, {{"d", "r"}, rule, bound}, true},
      {"another binding", &bind, {{"d", "r"}, {"vorn-channel", "0a1b2c3d-0000-4000-8000-00000000000b"}}, false},
      {"a second binding beside it", &bind, {{"d", "r"}, bound, {"vorn-channel", "x"}}, false},
      {"no binding", &bind, {{"d", "r"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repos::holds_change(*c.change, event(c.later, 200)), c.holds);
  }

  // A new announcement: its content and every tag name it sets, as set;
  // rules and maintainers added later do not matter.
  const Event ours = event({{"d", "r"}, {"name", "App"}, {"clone", "https://a", "https://b"}, {"vorn-channel", "c"}});
  // The rule and the maintainers tag use names that our announcement does not set, so they are no
  // contradiction.
  EXPECT_TRUE(repos::holds_announcement(ours, event({{"d", "r"},
                                                     {"name", "App"},
                                                     {"clone", "https://a", "https://b"},
                                                     {"vorn-channel", "c"},
                                                     rule,
                                                     {"maintainers", "k"}},
                                                    200)));
  EXPECT_FALSE(repos::holds_announcement(
      ours, event({{"d", "r"}, {"name", "Other"}, {"clone", "https://a", "https://b"}, {"vorn-channel", "c"}}, 200)));
  EXPECT_FALSE(repos::holds_announcement(ours, event({{"d", "r"}, {"name", "App"}, {"vorn-channel", "c"}}, 200)));
  // Our own name tag is still there, but a second one was added. For a tag name we set, the later
  // head must have the same tags and no more.
  EXPECT_FALSE(repos::holds_announcement(
      ours,
      event({{"d", "r"}, {"name", "App"}, {"clone", "https://a", "https://b"}, {"vorn-channel", "c"}, {"name", "2"}},
            200)));
  // Equal tags are not enough; a different content alone makes the answer false.
  Event changed_content = ours;
  changed_content.content = "other";
  EXPECT_FALSE(repos::holds_announcement(ours, changed_content));
}

TEST(ProjectRecordsTest, ALaterHeadHoldsMembersAndFieldsAsWritten) {
  const std::string a = "30617:" + kOwner + ":a";
  const std::string b = "30617:" + kOwner + ":b";
  // Member b carries a relay hint as a third element. Membership is decided by the coordinate in
  // the second element, so the hint must not hide it.
  const Event later = event({{"d", "web"}, {"name", "Web"}, {"a", a}, {"a", b, "wss://r"}, {"t", "x"}}, 200);
  EXPECT_TRUE(projects::holds_members(later, {a, b}));
  EXPECT_FALSE(projects::holds_members(later, {a, "30617:" + kOwner + ":c"}));
  EXPECT_TRUE(projects::lacks_members(later, {"30617:" + kOwner + ":c"}));
  // One listed member still present is enough to fail: lacks_members asks that none of them
  // remain, not that some are gone.
  EXPECT_FALSE(projects::lacks_members(later, {"30617:" + kOwner + ":c", b}));

  collab::UnsignedEvent ours;
  ours.tags = {{"d", "web"}, {"name", "Web"}, {"a", a}};
  // Just the names passed in are compared. Neither side has a description, which counts as
  // agreement; once ours gains one below, the same call fails, and leaving that name out makes it
  // pass again.
  EXPECT_TRUE(projects::holds_tags(later, ours, {"name", "description"}));
  ours.tags.push_back({"description", "d"});
  EXPECT_FALSE(projects::holds_tags(later, ours, {"name", "description"}));
  EXPECT_TRUE(projects::holds_tags(later, ours, {"name"}));
  // Ours has one a tag and the later head has two, so the comparison covers the full set of tags
  // under a name and not merely whether ours can be found.
  EXPECT_FALSE(projects::holds_tags(later, ours, {"a"}));
}

TEST(RepoAnnouncementTest, UpdateRefusals) {
  struct Case {
    Event head;
    repos::RepoTagChange change;
    CliError::Category category;
    std::string message;
  };
  const Event plain = event({{"d", "r"}});
  // Carries a rule with an unknown role. Binding a channel to it is refused below although the
  // binding does not touch the rules, because an update would publish them again.
  const Event guest = event({{"d", "r"}, {"vorn-protect", "refs/heads/x", "push:guest"}});
  // Exactly at the limit of 50 rules, so that adding a rule for a new pattern makes 51 and is the
  // one cause of the refusal.
  std::vector<Tag> fifty{{"d", "r"}};
  for (int i = 0; i < 50; ++i) fifty.push_back({"vorn-protect", "refs/heads/b" + std::to_string(i), "no-delete"});
  // An empty d value counts as missing here, whereas the protection listing accepts it as an empty
  // id. The last head already has the largest 64-bit time, where adding one second would overflow,
  // so the update must be refused.
  const Case cases[] = {
      {event({{"d", ""}, {"name", "n"}}), repos::BindChannel{"7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"},
       CliError::Category::Other, "repository announcement is missing its d tag"},
      {plain, repos::SetProtection{{"vorn-channel", "x"}}, CliError::Category::Other,
       "replacement is not a protection tag"},
      {plain, repos::SetProtection{{"vorn-protect"}}, CliError::Category::Other, "replacement is not a protection tag"},
      {plain, repos::BindChannel{"nope"}, CliError::Category::User, "invalid UUID: nope"},
      {guest, repos::BindChannel{"7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}, CliError::Category::Other,
       "repository contains invalid protection rules; refusing update: invalid role in push rule: \"guest\""},
      {event(fifty), repos::SetProtection{{"vorn-protect", "refs/heads/new", "no-delete"}}, CliError::Category::Other,
       "repository contains invalid protection rules; refusing update: exceeds max 50 rules per repo"},
      {event({{"d", "r"}}, std::numeric_limits<std::int64_t>::max()), repos::RemoveProtection{"refs/heads/x"},
       CliError::Category::Other, "repository timestamp cannot be advanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto built = repos::build_updated_repo_announcement(c.head, c.change);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().category(), c.category);
    EXPECT_EQ(built.error().message(), c.message);
  }
  // A removal from a set that was invalid already goes through, whatever
  // remains; one that leaves a valid set from a valid one too.
  const Event two_bad = event({{"d", "r"}, {"vorn-protect", "refs/heads/"}, {"vorn-protect", "refs/x", "push:bot"}});
  // Both rules are faulty and one of them stays behind, yet the removal succeeds. If the remaining
  // set had to be valid, two bad rules could never be removed one at a time.
  EXPECT_TRUE(repos::build_updated_repo_announcement(two_bad, repos::RemoveProtection{"refs/heads/"}));
  EXPECT_TRUE(repos::build_updated_repo_announcement(guest, repos::RemoveProtection{"refs/heads/x"}));
}

// ---- protection rules -----------------------------------------------------------------

TEST(ProtectionTagTest, RulesInTheirFixedOrderAndRefusals) {
  // The three flags stand for no-force-push, no-delete and require-patch in that order, as the
  // second call shows by setting the middle one alone. The push role comes before them in the tag.
  EXPECT_EQ(repos::build_protection_tag("refs/heads/main", "member", true, true, true).value(),
            (Tag{"vorn-protect", "refs/heads/main", "push:member", "no-force-push", "no-delete", "require-patch"}));
  EXPECT_EQ(repos::build_protection_tag("refs/tags/**", std::nullopt, false, true, false).value(),
            (Tag{"vorn-protect", "refs/tags/**", "no-delete"}));
  struct Case {
    const char* pattern;
    std::optional<std::string_view> role;
    bool no_delete;
    const char* message;
  };
  // The first case has a good pattern but no rule. The two pattern cases switch no_delete on so
  // that they get past that check, and the role case relies on its role as the one rule.
  const Case cases[] = {
      {"refs/heads/main", std::nullopt, false,
       "invalid protection rule: vorn-protect tag needs pattern + at least one rule"},
      {"", std::nullopt, true, "invalid protection rule: invalid pattern: pattern is empty"},
      {"refs/heads/a b", std::nullopt, true, "invalid protection rule: invalid pattern: invalid segment: \"a b\""},
      {"refs/heads/x", "guest", false, "invalid protection rule: invalid role in push rule: \"guest\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto tag = repos::build_protection_tag(c.pattern, c.role, false, c.no_delete, false);
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().category(), CliError::Category::User);
    EXPECT_EQ(tag.error().message(), c.message);
  }
}

TEST(ProtectionRulesJsonTest, EveryRuleTagAsWrittenWithTheFirstError) {
  struct Case {
    std::vector<Tag> tags;
    const char* json;
  };
  // Unknown rules such as "sign" and "odd" are collected across tags in order and are not a
  // validation error. A broken pattern is one, but its tag is still listed as written, so the
  // owner can see what has to be removed.
  const Case cases[] = {
      {{{"d", "r"}}, R"({"protections":[],"repo_id":"r","unknown_rules":[],"validation_error":null})"},
      {{{"d", "r"}, {"vorn-protect", "refs/heads/*", "no-delete", "sign"}, {"vorn-protect", "refs/x", "odd"}},
       R"({"protections":[{"ref":"refs/heads/*","rules":["no-delete","sign"]},{"ref":"refs/x","rules":["odd"]}],)"
       R"("repo_id":"r","unknown_rules":["sign","odd"],"validation_error":null})"},
      {{{"vorn-protect", "refs/x", "no-delete"}, {"d", ""}, {"vorn-protect", "bad", "no-delete"}},
       R"({"protections":[{"ref":"refs/x","rules":["no-delete"]},{"ref":"bad","rules":["no-delete"]}],"repo_id":"",)"
       R"("unknown_rules":[],"validation_error":"invalid pattern: pattern must start with 'refs/'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto report = repos::protection_rules_json(event(c.tags));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(platform::json::dump(*report), c.json);
  }
  // A d tag with no value at all is an error, unlike the empty value in the last case above.
  EXPECT_EQ(repos::protection_rules_json(event({{"d"}})).error().message(),
            "repository announcement is missing its d tag");
}

// ---- the command line --------------------------------------------------------------------

TEST(ReposCommandLineTest, RecordsAndTheReadersOwnRefusals) {
  // Puts the group name in front, as the parser expects, and answers nullopt to the parser's
  // lookup so that the records come from argv alone.
  auto read = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "repos");
    auto matches = platform::args::parse(repos::command(), argv, [](const std::string&) { return std::nullopt; });
    EXPECT_TRUE(matches) << (matches ? "" : matches.error().text());
    return repos::from_matches(*matches);
  };
  // Mixes the separate and the "=" spelling of a repeated option; the values must pile up in the
  // order given, not replace one another.
  auto create = read({"create", "--id", "r", "--clone", "a", "--clone=b", "--clone", "c", "--nostr-relay", "x"});
  ASSERT_TRUE(create);
  const auto& c = std::get<repos::Create>(*create);
  EXPECT_EQ(c.clone_urls, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.relays, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(c.channel);
  auto set = read({"protect", "set", "--id", "r", "--ref", "refs/heads/*", "--push", "admin"});
  ASSERT_TRUE(set);
  const auto& s = std::get<repos::ProtectSet>(std::get<repos::Protect>(*set).cmd);
  EXPECT_EQ(s.ref_pattern, "refs/heads/*");
  EXPECT_EQ(s.push, RepoPushRole::Admin);
  EXPECT_FALSE(s.no_force_push || s.no_delete || s.require_patch);
  // The group's definition alone does not require a subcommand (the frame does).
  EXPECT_EQ(read({}).error(), "a subcommand is required but one was not provided");
}

// ---- project records ---------------------------------------------------------------------

TEST(ProjectRecordsTest, MembersFromBareIdsOrFullCoordinates) {
  // Differs from the author of the test events, so the expected coordinates show that the owner
  // comes from the argument.
  const std::string own(64, 'b');
  EXPECT_EQ(projects::expand_repo_coord("web.app_1-x", own).value().coordinate, "30617:" + own + ":web.app_1-x");
  // The repository part may contain colons itself: what follows the second colon, here "a:b", is
  // taken whole.
  EXPECT_EQ(projects::expand_repo_coord("30617:" + own + ":a:b", own).value().coordinate, "30617:" + own + ":a:b");
  struct Case {
    std::string value;
    std::string message;
  };
  // The last value has 65 characters and no colon. It is too long to pass as a bare id, so it is
  // read as a coordinate and the whole text is reported as its kind.
  const Case cases[] = {
      {"30617:" + std::string(64, 'B') + ":r", "invalid repo coordinate: member owner hex must be lowercase"},
      {"30618:" + own + ":r",
       "invalid repo coordinate: member coordinate must start with '30617:' (got kind \"30618\")"},
      {"30617:" + own + ":", "invalid repo coordinate: member coordinate repo-d must not be empty"},
      {std::string(65, 'r'), "invalid repo coordinate: member coordinate must start with '30617:' (got kind \"" +
                                 std::string(65, 'r') + "\")"},
  };
  for (const auto& c : cases) {
    auto member = projects::expand_repo_coord(c.value, own);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().category(), CliError::Category::User);
    EXPECT_EQ(member.error().message(), c.message);
  }
}

TEST(ProjectRecordsTest, SuccessorTimesAndChecks) {
  // The result is the larger of the clock and the previous time plus one: 50 gives 101, 500 stays
  // 500, and an equal clock of 100 still gives 101, so the successor is strictly newer.
  EXPECT_EQ(projects::next_timestamp(100, 50).value(), 101);
  EXPECT_EQ(projects::next_timestamp(100, 500).value(), 500);
  EXPECT_EQ(projects::next_timestamp(100, 100).value(), 101);
  EXPECT_EQ(projects::next_timestamp(std::numeric_limits<std::int64_t>::max(), 5).error().message(),
            "project timestamp cannot be advanced");
  EXPECT_EQ(projects::validate_project_slug("").error().message(), "project slug must not be empty");
  // The limit of 1024 bytes is inclusive; one more is refused.
  EXPECT_TRUE(projects::validate_project_slug(std::string(1024, 's')));
  EXPECT_EQ(projects::validate_project_slug(std::string(1025, 's')).error().message(),
            "project slug must not exceed 1024 bytes (got 1025)");
  EXPECT_EQ(projects::validate_visibility("Listed").error().message(),
            "visibility must be 'listed' or 'unlisted' (got \"Listed\")");
  // Rebuilding checks the record as a whole, so tags that are fine one by one are refused together
  // when a single-valued name appears twice.
  auto rebuilt = projects::rebuild_project("c", {{"d", "s"}, {"name", "a"}, {"name", "b"}}, 7);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(),
            "envelope validation failed: project must have at most one 'name' tag (rule: metadata-cardinality)");
  EXPECT_EQ(projects::rebuild_project("c", {{"d", "s"}}, 7).value().created_at, 7);
  EXPECT_EQ(projects::make_tag({}).error().message(), "tag construction failed: invalid tag: Empty tag");
}

}  // namespace
}  // namespace vorn::cli::commands
