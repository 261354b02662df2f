/*
 * Pins down the parts of the projects group that need no relay: the tag edit behind `update`, the
 * line printed for a channel draft, and the step from a typed command line to a record. Inputs are
 * literals and most results are compared whole, so the order of tags and of JSON keys counts as
 * behaviour.
 */
#include "vorn-cli/src/commands/projects.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::cli::commands::projects {
namespace {

using collab::Tag;

TEST(ProjectsTest, UpdatesDropEveryTagOfAFieldAndAppendTheNewOnesInOrder) {
  // The doubled `name` shows that a changed field loses both copies, and the `auth` tag must be
  // gone from each result, even where `update` touches just the channel. `t` and `a` belong to no
  // field and have to survive.
  const std::vector<Tag> head{{"d", "p"},        {"name", "a"}, {"auth", "o", "", "s"},          {"vorn-channel", "c"},
                              {"name", "b"},     {"t", "x"},    {"vorn-visibility", "unlisted"}, {"description", "d"},
                              {"a", "30617:k:r"}};
  struct Case {
    Update args;
    std::vector<Tag> tags;
  };
  // New values go behind the kept tags, not into the old slots: with a name and a visibility set
  // and the description cleared, the tail becomes `name` N, then `vorn-visibility` listed. A
  // cleared field appends nothing.
  const Case cases[] = {
      {Update{.slug = "p", .clear_channel = true},
       {{"d", "p"},
        {"name", "a"},
        {"name", "b"},
        {"t", "x"},
        {"vorn-visibility", "unlisted"},
        {"description", "d"},
        {"a", "30617:k:r"}}},
      {Update{.slug = "p", .name = "N", .clear_description = true, .visibility = ProjectVisibility::Listed},
       {{"d", "p"},
        {"vorn-channel", "c"},
        {"t", "x"},
        {"a", "30617:k:r"},
        {"name", "N"},
        {"vorn-visibility", "listed"}}},
      {Update{.slug = "p", .description = "D", .channel = "c2", .clear_visibility = true},
       {{"d", "p"},
        {"name", "a"},
        {"name", "b"},
        {"t", "x"},
        {"a", "30617:k:r"},
        {"description", "D"},
        {"vorn-channel", "c2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(updated_tags(head, c.args), c.tags);
}

TEST(ProjectsTest, DraftAnswersSavedOnlyWhenAccepted) {
  const std::string review =
      "Project channel draft sent to Vorn Desktop for owner review. The channel is not created until the owner "
      "approves it.";
  // The relay's empty `message` is replaced by the review text, while a field such as `extra`
  // passes through; keys come out sorted.
  EXPECT_EQ(draft_answer_line(R"({"accepted":true,"event_id":"e","message":"","extra":1})", "r").value(),
            R"({"accepted":true,"action":"add-channel","event_id":"e","extra":1,"message":")" + review +
                R"(","request_id":"r","saved":true})");
  EXPECT_EQ(
      draft_answer_line(R"({"accepted":false,"message":"no"})", "r").value(),
      R"({"accepted":false,"action":"add-channel","message":")" + review + R"(","request_id":"r","saved":false})");
  // "yes" is a string, not the boolean true, so it does not count as accepted.
  EXPECT_EQ(draft_answer_line(R"({"accepted":"yes"})", "r").value().find(R"("saved":false)") != std::string::npos,
            true);
  // Valid JSON that is no object has nowhere to put the added fields and is returned as it came.
  EXPECT_EQ(draft_answer_line("[1,2]", "r").value(), "[1,2]");
  auto bad = draft_answer_line("nope", "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category(), CliError::Category::Other);
  EXPECT_TRUE(bad.error().message().starts_with("invalid relay response: "));
}

TEST(ProjectsTest, CommandLineRecords) {
  auto read = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "projects");
    auto matches = platform::args::parse(command(), argv, [](const std::string&) { return std::nullopt; });
    EXPECT_TRUE(matches) << (matches ? "" : matches.error().text());
    return from_matches(*matches);
  };
  auto create = read({"create", "s", "--repo", "a", "--repo=b", "--repo", "c,d", "--visibility", "unlisted"});
  ASSERT_TRUE(create);
  const auto& c = std::get<Create>(*create);
  // Both spellings of the option add to one list in order, and a comma does not split a value.
  EXPECT_EQ(c.repo, (std::vector<std::string>{"a", "b", "c,d"}));
  EXPECT_EQ(c.visibility, ProjectVisibility::Unlisted);
  EXPECT_FALSE(std::get<Create>(*read({"create", "s"})).visibility);
  const auto update = std::get<Update>(*read({"update", "s", "--clear-channel"}));
  EXPECT_TRUE(update.clear_channel);
  EXPECT_FALSE(update.name || update.clear_name || update.description || update.clear_description || update.channel ||
               update.visibility || update.clear_visibility);
  const auto draft = std::get<AddChannel>(*read({"add-channel", "--home-channel", "h", "--name", "n", "--ttl", "0"}));
  EXPECT_EQ(draft.visibility, ChannelVisibility::Open);
  // Zero is a given value here, distinct from an option left out.
  EXPECT_EQ(draft.ttl, 0u);
  EXPECT_EQ(std::get<List>(*read({"list", "--limit", "0"})).limit, 0u);
}

}  // namespace
}  // namespace vorn::cli::commands::projects
