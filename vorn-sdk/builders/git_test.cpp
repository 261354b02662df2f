/*
 * Checks repository ids, the coordinate text built from an owner and an id, and the two builders
 * of repository announcements. The coordinate and both builders apply the id rules that the first
 * test covers in detail, so a change to those rules shows up in the later tests too. The
 * announcement tests hand deferred calls to run_cases with the expected event or refusal text.
 * Where an input breaks several rules, the expected message fixes which one is tested first.
 */
#include "vorn-sdk/builders/git.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// The length is counted in bytes: 33 two-byte characters count as 66. The id ".." breaks both dot
// rules and is reported for its leading dot, so only an id such as "a..b" reaches the last rule. A
// leading hyphen or underscore is allowed.
TEST(RepoIdTest, AcceptsAndRefusesInOrder) {
  struct Case {
    std::string id;
    std::string error;  // bare message; empty when valid
  } cases[] = {
      {repeat("r", 64), ""},
      {"a.b", ""},
      {"_x", ""},
      {"-x", ""},
      {"X-1.2", ""},
      {"", "repo_id must not be empty"},
      // Length is tested before the characters.
      {repeat("/", 65), "repo_id exceeds 64 characters (got 65)"},
      {repeat("\xC3\xA9", 33), "repo_id exceeds 64 characters (got 66)"},
      {"a/b", "repo_id may only contain [a-zA-Z0-9._-]"},
      {"caf\xC3\xA9", "repo_id may only contain [a-zA-Z0-9._-]"},
      {"a b", "repo_id may only contain [a-zA-Z0-9._-]"},
      {".hidden", "repo_id must not start with a dot"},
      {"..", "repo_id must not start with a dot"},
      {"a..b", "repo_id must not contain '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = check_repo_id(c.id);
    if (c.error.empty()) {
      // The streamed part is evaluated only if the expectation fails, so error() is not called on
      // a valid result.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // Stops the test here, because the lines below read the error and there is none if the id
      // was accepted.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, SdkError::Kind::InvalidInput);
      EXPECT_EQ(got.error().text, c.error);
      // The text holds the bare reason, and message() puts the prefix for the error kind in front.
      EXPECT_EQ(got.error().message(), "invalid input: " + c.error);
    }
  }
}

TEST(GitRepoCoordTest, WritesCoordinateOrRefuses) {
  struct Case {
    GitRepoCoord coord;
    std::string want;  // coordinate, or the display text of the refusal
    // Needed because want holds either a coordinate or a message and does not itself say which.
    bool ok;
  } cases[] = {
      {{kOwner, "vorn"}, "30617:" + kOwner + ":vorn", true},
      // The owner is lower-cased, the repository id keeps its case.
      {{kOwnerUpper, "My-Repo"}, "30617:" + kOwner + ":My-Repo", true},
      {{kOwner.substr(1), "vorn"}, "invalid input: repo owner must be a 64-character hex pubkey", false},
      // The owner is tested before the repository id.
      {{"zz", ".bad"}, "invalid input: repo owner must be a 64-character hex pubkey", false},
      {{kOwner, ".bad"}, "invalid input: repo_id must not start with a dot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = c.coord.to_a_tag_value();
    // Must come before the comparison: it ends the test on a mismatch, so the next line neither
    // dereferences a refusal nor asks a success for its error.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(RepoAnnouncementTest, Table) {
  using V = std::vector<std::string>;
  auto ann = [](std::string id, std::optional<std::string> name, std::optional<std::string> description, V clones,
                std::optional<std::string> web, V relays) {
    // Copies the arguments into the returned call, so they still exist when it is run later.
    return [=] {
      // Takes its argument by reference so that the view points at the string held by the
      // enclosing call; a by-value parameter would leave the view dangling. Absent stays absent,
      // and an empty string stays present, which is why an empty name still gets a tag.
      auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (s) return std::string_view(*s);
        return std::nullopt;
      };
      return build_repo_announcement(id, opt(name), opt(description), clones, opt(web), relays);
    };
  };
  // The scheme is valid and the length is one over the limit of 512, so length is the only rule
  // this breaks. The relay below does the same for its limit of 256.
  const std::string long_url = "https://" + repeat("x", 505);  // 513 bytes
  const std::string long_relay = "wss://" + repeat("r", 251);  // 257 bytes
  // Six empty clone urls and eleven bad relays are refused for their number, so counts are tested
  // before contents. Lengths are in bytes: 50 three-byte characters make a name of 150, over the
  // limit of 128. Empty lists and absent options give no tag at all.
  run_cases({
      {.name = "all fields",
       .build = ann("vorn", "Vorn", "The tooling", {"https://git.example/a.git", "ssh://b"}, "https://example.org",
                    {"wss://r1", "ws://r2"}),
       .kind = 30617,
       .tags = {{"d", "vorn"},
                {"name", "Vorn"},
                {"description", "The tooling"},
                {"clone", "https://git.example/a.git", "ssh://b"},
                {"web", "https://example.org"},
                {"relays", "wss://r1", "ws://r2"}},
       .content = ""},
      {.name = "id only", .build = ann("vorn", {}, {}, {}, {}, {}), .kind = 30617, .tags = {{"d", "vorn"}}},
      {.name = "three clone urls in one tag, empty name kept",
       .build = ann("vorn", "", {}, {"a", "b", "c"}, {}, {}),
       .kind = 30617,
       .tags = {{"d", "vorn"}, {"name", ""}, {"clone", "a", "b", "c"}}},
      {.name = "bare prefixes",
       .build = ann("vorn", {}, {}, {}, "http://", {"ws://"}),
       .kind = 30617,
       .tags = {{"d", "vorn"}, {"web", "http://"}, {"relays", "ws://"}}},
      {.name = "limits exactly",
       .build = ann("vorn", repeat("n", 128), repeat("d", 1024), V(5, repeat("c", 512)), {}, V(10, "wss://r")),
       .kind = 30617,
       .tags = {{"d", "vorn"},
                {"name", repeat("n", 128)},
                {"description", repeat("d", 1024)},
                {"clone", repeat("c", 512), repeat("c", 512), repeat("c", 512), repeat("c", 512), repeat("c", 512)},
                {"relays", "wss://r", "wss://r", "wss://r", "wss://r", "wss://r", "wss://r", "wss://r", "wss://r",
                 "wss://r", "wss://r"}}},
      {.name = "repo id first",
       .build = ann("", repeat("n", 129), {}, {}, {}, {}),
       .error = "invalid input: repo_id must not be empty"},
      {.name = "name too long",
       .build = ann("vorn", repeat("n", 129), repeat("d", 2000), {}, {}, {}),
       .error = "invalid input: name exceeds 128 characters (got 129)"},
      {.name = "name counted in bytes",
       .build = ann("vorn", repeat("\xE2\x82\xAC", 50), {}, {}, {}, {}),
       .error = "invalid input: name exceeds 128 characters (got 150)"},
      {.name = "description too long",
       .build = ann("vorn", {}, repeat("d", 1025), {}, {}, {}),
       .error = "invalid input: description exceeds 1024 characters (got 1025)"},
      {.name = "too many clone urls before their contents",
       .build = ann("vorn", {}, {}, V(6, ""), {}, {}),
       .error = "invalid input: too many clone_urls (max 5, got 6)"},
      {.name = "empty clone url",
       .build = ann("vorn", {}, {}, {"ok", ""}, {}, {}),
       .error = "invalid input: clone_url must not be empty"},
      {.name = "clone url too long",
       .build = ann("vorn", {}, {}, {repeat("c", 513)}, {}, {}),
       .error = "invalid input: clone_url exceeds 512 characters (got 513)"},
      {.name = "web scheme is case-sensitive",
       .build = ann("vorn", {}, {}, {}, "HTTPS://example.org", {}),
       .error = "invalid input: web_url must start with http:// or https:// (got \"HTTPS://example.org\")"},
      {.name = "web url shown escaped",
       .build = ann("vorn", {}, {}, {}, "ftp://\"x\"\\\n", {}),
       .error = "invalid input: web_url must start with http:// or https:// (got \"ftp://\\\"x\\\"\\\\\\n\")"},
      {.name = "web url too long",
       .build = ann("vorn", {}, {}, {}, long_url, {}),
       .error = "invalid input: web_url exceeds 512 characters (got 513)"},
      {.name = "too many relays",
       .build = ann("vorn", {}, {}, {}, {}, V(11, "bad")),
       .error = "invalid input: too many relays (max 10, got 11)"},
      {.name = "relay with one slash",
       .build = ann("vorn", {}, {}, {}, {}, {"wss://ok", "ws:/relay"}),
       .error = "invalid input: relay must start with ws:// or wss:// (got \"ws:/relay\")"},
      {.name = "relay too long",
       .build = ann("vorn", {}, {}, {}, {}, {long_relay}),
       .error = "invalid input: relay exceeds 256 characters (got 257)"},
  });
}

// The caller's "d" tags are dropped, even one without a value, and a single one made from the id
// goes in front. The match is case-sensitive, so "D" stays. Other tags pass through unchecked and
// in order.
TEST(RepoAnnouncementWithTagsTest, Table) {
  auto with_tags = [](std::string id, std::string content, std::vector<Tag> tags) {
    return [=] { return build_repo_announcement_with_tags(id, content, tags); };
  };
  // The last row shows that the id argument is still validated, although the same text also stands
  // in a "d" tag.
  run_cases({
      {.name = "every d replaced by one in front, others in order",
       .build = with_tags("vorn", "kept",
                          {{"name", "Vorn"},
                           {"d", "old"},
                           {"vorn-channel", "not-checked"},
                           {"d"},
                           {"vorn-protect", "bogus"},
                           {"D", "not a d tag"}}),
       .kind = 30617,
       .tags = {{"d", "vorn"},
                {"name", "Vorn"},
                {"vorn-channel", "not-checked"},
                {"vorn-protect", "bogus"},
                {"D", "not a d tag"}},
       .content = "kept"},
      {.name = "empty list", .build = with_tags("x", "", {}), .kind = 30617, .tags = {{"d", "x"}}, .content = ""},
      {.name = "bad id",
       .build = with_tags("a..b", "", {{"d", "a..b"}}),
       .error = "invalid input: repo_id must not contain '..'"},
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
