/*
 * Runs validate_pack over the fixture packs and over scratch packs and compares the reports.
 * `lines` flattens each issue to a severity letter and its message, so one vector comparison
 * covers severity, wording, order and the absence of further issues. The scratch tests write the
 * few files that matter for a rule: load failure, names and triggers, manifest links, skill
 * folders, skill file links. Where a link leads out of a pack, its target lies in a second
 * ScratchPack, which has to live until the check is done.
 */
#include "vorn-persona/src/validate.hpp"

#include <gtest/gtest.h>

#include "vorn-persona/src/test_pack.hpp"

namespace vorn::persona {
namespace {

using testing::ScratchPack;

std::vector<std::string> lines(const ValidationReport& report) {
  std::vector<std::string> out;
  for (const auto& i : report.issues) out.push_back((i.severity == Severity::Error ? "E " : "W ") + i.message);
  return out;
}

TEST(ValidatePack, FixturePacks) {
  const auto full = validate_pack(testing::fixture("full"));
  EXPECT_EQ(lines(full), std::vector<std::string>{
                             "W skill skills/triage: name \"triaging\" differs from directory name \"triage\""});
  const auto warned = validate_pack(testing::fixture("warnings"));
  // Warnings run from the outside inward: manifest, defaults, triggers. The extra parentheses keep
  // the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(lines(warned), (std::vector<std::string>{
                               "W plugin.json unknown key \"hooks\"",
                               "W plugin.json unknown key \"zeta\"",
                               "W plugin.json defaults: unknown key \"colour\"",
                               "W plugin.json defaults.triggers: unknown key \"often\"",
                           }));
  EXPECT_FALSE(warned.has_errors());
  EXPECT_TRUE(warned.has_warnings());
}

TEST(ValidatePack, ALoadFailureIsTheOnlyIssue) {
  ScratchPack pack;
  EXPECT_EQ(lines(validate_pack(pack.dir)), std::vector<std::string>{"E pack failed to load: manifest not found at " +
                                                                     pack.path(".plugin/plugin.json")});
}

TEST(ValidatePack, CollectsEveryNameAndTriggerFinding) {
  ScratchPack pack;
  const std::string long_name(65, 'n');
  pack.persona("a.md", long_name);
  // The added dot makes this name 66 bytes long and invalid, and also different from the first, so
  // the duplicate is the one in c.md.
  pack.persona("b.md", long_name + ".");
  pack.persona("c.md", long_name);
  struct Case {
    std::string defaults;
    std::vector<std::string> trigger_lines;
  };
  // Only values the typed reading lets through can reach these tests: nulls.
  const Case cases[] = {
      {R"({"triggers":null})", {"E defaults.triggers: expected object, got null"}},
      {R"({"respond_to":{"mentions":null,"all_messages":null,"z":1}})",
       {"W plugin.json defaults.triggers: unknown key \"z\"", "E defaults.triggers.mentions: expected bool, got null",
        "E defaults.triggers.all_messages: expected bool, got null"}},
      {R"({"triggers":{"keywords":null}})", {"E defaults.triggers.keywords: expected array, got null"}},
  };
  // The persona files stay as written and just the manifest changes, so the five name errors are
  // the same in every row.
  for (const auto& c : cases) {
    pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md","b.md","c.md"],"defaults":)" + c.defaults +
                  "}");
    const auto report = validate_pack(pack.dir);
    std::vector<std::string> expected = {
        "E persona name \"" + long_name + "\" exceeds 64 characters (got 65)",
        "E persona name \"" + long_name + ".\" exceeds 64 characters (got 66)",
        "E persona name \"" + long_name + ".\" contains invalid characters (allowed: [a-zA-Z0-9_-])",
        "E duplicate persona name \"" + long_name + "\"",
        "E persona name \"" + long_name + "\" exceeds 64 characters (got 65)",
    };
    // Names are checked before the manifest is read again, so the trigger lines come last. In the
    // respond_to row the unknown z precedes the nulls, since keys are checked before types.
    expected.insert(expected.end(), c.trigger_lines.begin(), c.trigger_lines.end());
    EXPECT_EQ(lines(report), expected) << c.defaults;
  }
}

// The manifest as a link is read as the loader reads it: the file it names
// inside the pack gives the same findings as that file in its place, and
// one outside the pack fails the load.
TEST(ValidatePack, AManifestLinkIsTheFileItNames) {
  const std::string manifest =
      R"({"id":"p","name":"P","version":"1","personas":["a.md"],"zeta":1,"defaults":{"triggers":null}})";
  const std::vector<std::string> findings = {"W plugin.json unknown key \"zeta\"",
                                             "E defaults.triggers: expected object, got null"};
  ScratchPack plain;
  plain.manifest(manifest);
  plain.persona("a.md", "a");
  EXPECT_EQ(lines(validate_pack(plain.dir)), findings);

  ScratchPack linked;
  linked.write("real/plugin.json", manifest);
  linked.persona("a.md", "a");
  std::filesystem::create_directories(linked.dir / ".plugin");
  // The target is taken from the link's own folder, so it leads from .plugin up to the pack and
  // into real.
  std::filesystem::create_symlink("../real/plugin.json", linked.dir / ".plugin" / "plugin.json");
  EXPECT_EQ(lines(validate_pack(linked.dir)), findings);

  ScratchPack outside;
  outside.persona("a.md", "a");
  std::filesystem::create_directories(outside.dir / ".plugin");
  // Points at the manifest of `plain`, which loads in its own pack and is still on disk here, so
  // what fails is its place outside this pack.
  std::filesystem::create_symlink(plain.path(".plugin/plugin.json"), outside.dir / ".plugin" / "plugin.json");
  EXPECT_EQ(
      lines(validate_pack(outside.dir)),
      std::vector<std::string>{"E pack failed to load: path escapes pack root: " + plain.path(".plugin/plugin.json")});
}

TEST(ValidatePack, SkillsFoundThroughPersonasAndTheFolder) {
  ScratchPack pack;
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md"]})");
  // nested/deep/ is looked up as skills/deep, which the folder listing finds too, yet one warning
  // results. The skill called missing has no folder and is passed over.
  pack.persona("a.md", "a", "skills: [\"nested/deep/\", missing]\n");
  pack.write("skills/deep/SKILL.md", "---\nname: other\n---\n");
  pack.write("skills/nofront/SKILL.md", "no front matter");
  pack.write("skills/noname/SKILL.md", "---\ndescription: x\n---\n");
  pack.write("skills/numeric/SKILL.md", "---\nname: 7\n---\n");
  std::filesystem::create_directories(pack.dir / "skills" / "empty");
  // The other four folders stay silent: with no SKILL.md, no front matter, no name or a number as
  // name, there is nothing to compare.
  EXPECT_EQ(lines(validate_pack(pack.dir)),
            std::vector<std::string>{"W skill skills/deep: name \"other\" differs from directory name \"deep\""});
}

// A SKILL.md that is a link is followed to a file inside the pack and
// skipped, never read, when it leads out of it.
TEST(ValidatePack, ASkillFileLinkIsFollowedOnlyInsideThePack) {
  ScratchPack elsewhere;
  elsewhere.write("SKILL.md", "---\nname: outside\n---\n");
  ScratchPack pack;
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md"]})");
  pack.persona("a.md", "a");
  // Lies outside skills/, so this folder is not itself checked as a skill.
  pack.write("shared/SKILL.md", "---\nname: shared\n---\n");
  std::filesystem::create_directories(pack.dir / "skills" / "inner");
  std::filesystem::create_symlink("../../shared/SKILL.md", pack.dir / "skills" / "inner" / "SKILL.md");
  std::filesystem::create_directories(pack.dir / "skills" / "escape");
  // The name declared there differs from escape, so reading through this link would add a second
  // warning and fail the test.
  std::filesystem::create_symlink(elsewhere.path("SKILL.md"), pack.dir / "skills" / "escape" / "SKILL.md");
  // The declared name is compared with the folder holding the link, not with the one holding its
  // target.
  EXPECT_EQ(lines(validate_pack(pack.dir)),
            std::vector<std::string>{"W skill skills/inner: name \"shared\" differs from directory name \"inner\""});
}

}  // namespace
}  // namespace vorn::persona
