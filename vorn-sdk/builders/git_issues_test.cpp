/*
 * Pins the exact tags, content and error messages of the issue builders. Two table tests hand rows
 * to run_self_tagging_cases; each row holds a deferred builder call and either the expected event
 * or the expected error. A third test calls the four named assignment functions directly and
 * compares their tags with a list built from the case. Tag lists are written out in full, so a
 * change in tag order shows up as a failure.
 */
#include "vorn-sdk/builders/git_issues.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// The owner is given in upper case on purpose: every successful case then also proves that the key
// is lower-cased in the "a" and "p" tags.
const GitRepoCoord kRepo{kOwnerUpper, "vorn"};
const std::string kCoord = "30617:" + kOwner + ":vorn";

// Several error rows are wrong in two ways, to pin the order of the checks. The row with 65537
// bytes of content also has an empty subject, and the one with a 257-byte subject also has a bad
// repository; only the earlier error may appear. The rows at 256 and 65536 bytes hold the accepted
// side of the same limits.
TEST(GitIssueTest, Table) {
  auto issue = [](GitRepoCoord repo, std::string subject, std::string content, GitIssueMeta meta = {}) {
    // Captures by value because the closure runs after issue() has returned, when references to
    // its parameters would dangle.
    return [=] { return build_git_issue(repo, subject, content, meta); };
  };
  run_self_tagging_cases({
      {.name = "no labels, no recipients: three tags",
       .build = issue(kRepo, "Crash on start", "It crashes."),
       .kind = 1621,
       .tags = {{"a", kCoord}, {"p", kOwner}, {"subject", "Crash on start"}},
       .content = "It crashes."},
      {.name = "recipients lower-cased, then subject, then labels in order",
       .build = issue(kRepo, "s", "", {.labels = {"bug", "", "ui"}, .recipients = {kKeyUpperC, kKey1, kKeyLowerC}}),
       .kind = 1621,
       .tags = {{"a", kCoord},
                {"p", kOwner},
                {"p", kKeyLowerC},
                {"p", kKey1},
                {"p", kKeyLowerC},
                {"subject", "s"},
                {"t", "bug"},
                {"t", ""},
                {"t", "ui"}},
       .content = ""},
      {.name = "subject of 256 bytes and content of 65536",
       .build = issue(kRepo, repeat("s", 256), repeat("c", 65536)),
       .kind = 1621,
       .tags = {{"a", kCoord}, {"p", kOwner}, {"subject", repeat("s", 256)}},
       .content = repeat("c", 65536)},
      {.name = "content size before subject",
       .build = issue(kRepo, "", repeat("c", 65537)),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "empty subject", .build = issue(kRepo, "", ""), .error = "invalid input: subject must not be empty"},
      {.name = "subject too long before the repository",
       .build = issue({"bad", "bad/id"}, repeat("s", 257), ""),
       .error = "invalid input: subject exceeds 256 characters (got 257)"},
      {.name = "bad owner",
       .build = issue({"xyz", "vorn"}, "s", ""),
       .error = "invalid input: repo owner must be a 64-character hex pubkey"},
      {.name = "bad repository id",
       .build = issue({kOwner, "a/b"}, "s", ""),
       .error = "invalid input: repo_id may only contain [a-zA-Z0-9._-]"},
      {.name = "bad recipient",
       .build = issue(kRepo, "s", "", {.recipients = {kKey1, kKey1 + "0"}}),
       .error = "invalid input: recipient must be a 64-character hex pubkey"},
  });
}

// The rows with 50 and 51 copies of one key sit on both sides of the limit and show that counting
// precedes merging: 50 copies give a single "p" tag, 51 are refused. Ids cut with substr(1) are
// one digit short, which must fail the exact-length test.
TEST(GitIssueAssigneeOperationTest, Table) {
  using V = std::vector<std::string>;
  // The prior is taken as an owning string, so that the closure keeps the text alive until the row
  // is run.
  auto op = [](GitRepoCoord repo, std::string issue, V assignees, std::string content, GitIssueAssigneeOp kind,
               std::optional<std::string> prior) {
    return [=] {
      // The view points into the captured string, which outlives the builder call made just below.
      std::optional<std::string_view> p;
      if (prior) p = *prior;
      return build_git_issue_assignee_operation(repo, issue, assignees, content, kind, p);
    };
  };
  const auto assign = GitIssueAssigneeOp::Assign;
  const auto unassign = GitIssueAssigneeOp::Unassign;
  run_self_tagging_cases({
      {.name = "assignees sorted ascending, case duplicates merged",
       .build = op(kRepo, kIdUpper, {kKey3, kKeyUpperC, kKey1, kKeyLowerC, kKey2}, "Assigned", assign, {}),
       .kind = 1,
       .tags = {{"e", kIdLower, "", "root"},
                {"a", kCoord},
                {"p", kKey1},
                {"p", kKey2},
                {"p", kKey3},
                {"p", kKeyLowerC},
                {"t", "assignment"}},
       .content = "Assigned"},
      {.name = "unassignment with prior in upper case",
       .build = op(kRepo, kId1, {kKey1}, "", unassign, kIdUpper),
       .kind = 1,
       .tags = {{"e", kId1, "", "root"}, {"a", kCoord}, {"p", kKey1}, {"t", "unassignment"}, {"prior", kIdLower}},
       .content = ""},
      {.name = "fifty identical keys are one assignee",
       .build = op(kRepo, kId1, V(50, kKey2), "", assign, {}),
       .kind = 1,
       .tags = {{"e", kId1, "", "root"}, {"a", kCoord}, {"p", kKey2}, {"t", "assignment"}}},
      {.name = "content size first",
       .build = op(kRepo, "bad", {}, repeat("x", 65537), assign, {}),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "issue id before the repository",
       .build = op({"bad", ".x"}, kId1.substr(1), {kKey1}, "", assign, {}),
       .error = "invalid input: issue must be a 64-character hex string"},
      {.name = "repository before the assignee count",
       .build = op({kOwner, ".x"}, kId1, {}, "", assign, {}),
       .error = "invalid input: repo_id must not start with a dot"},
      {.name = "no assignees",
       .build = op(kRepo, kId1, {}, "", assign, {}),
       .error = "invalid input: between 1 and 50 assignees are required"},
      {.name = "51 copies of one key counted before merging",
       .build = op(kRepo, kId1, V(51, kKey1), "", assign, {}),
       .error = "invalid input: between 1 and 50 assignees are required"},
      {.name = "first bad assignee reported",
       .build = op(kRepo, kId1, {kKey1, "nothex", "alsobad"}, "", assign, {}),
       .error = "invalid input: assignee must be a 64-character hex pubkey"},
      {.name = "prior tested after everything else",
       .build = op(kRepo, kId1, {kKey1}, "", unassign, kId1.substr(1)),
       .error = "invalid input: prior assignment operation must be a 64-character hex string"},
  });
}

// Checks that each named function picks the right word and passes its prior on. The last case
// gives std::nullopt to a "with prior" function and expects no "prior" tag.
TEST(GitIssueAssigneeOperationTest, NamedFormsFixOperationAndPrior) {
  const std::vector<std::string> who{kKey1};
  const Tag prior_tag{"prior", kId2};
  struct Case {
    const char* name;
    // Filled while the array is initialized, so all five builder calls have finished before the
    // loop starts.
    Result<UnsignedEvent> got;
    const char* word;
    bool has_prior;
  } cases[] = {
      {"assignment", build_git_issue_assignment(kRepo, kId1, who, "n"), "assignment", false},
      {"unassignment", build_git_issue_unassignment(kRepo, kId1, who, "n"), "unassignment", false},
      {"assignment with prior", build_git_issue_assignment_with_prior(kRepo, kId1, who, "n", kId2), "assignment", true},
      {"unassignment with prior", build_git_issue_unassignment_with_prior(kRepo, kId1, who, "n", kId2), "unassignment",
       true},
      {"absent prior", build_git_issue_assignment_with_prior(kRepo, kId1, who, "n", std::nullopt), "assignment", false},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message below, since all cases share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    // Has to be ASSERT and not EXPECT: the lines below dereference the result, which is undefined
    // when it holds an error. A failure here ends the whole test, so later cases are not looked
    // at.
    ASSERT_TRUE(c.got.has_value()) << c.got.error().message();
    std::vector<Tag> want{{"e", kId1, "", "root"}, {"a", kCoord}, {"p", kKey1}, {"t", c.word}};
    // Appended last because the builder writes "prior" after the "t" tag, and the comparison below
    // is sensitive to order.
    if (c.has_prior) want.push_back(prior_tag);
    EXPECT_EQ(c.got->tags, want);
    EXPECT_EQ(c.got->content, "n");
    EXPECT_EQ(c.got->kind, 1);
  }
}

}  // namespace
}  // namespace vorn::sdk::builders
