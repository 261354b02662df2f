/*
 * Runs draft_status on a table of targets, where each failing target is a copy of a good one with
 * at most one field spoiled, and compares the error text, the number of body reads and the
 * finished draft. In the first two rows the body would fail as well, so the error reported shows
 * which check came first.
 */
#include "vorn-cli/src/commands/git_status.hpp"

#include <gtest/gtest.h>

namespace vorn::cli::commands::git_status {
namespace {

// In capitals, so that the expected root of 64 `a` proves the lower-casing.
const std::string kRoot(64, 'A');
const std::string kOwner(64, 'b');
const std::string kOther(64, 'c');

// The body is read after the root and the status word pass and before the
// repository is settled, so a bad id never consumes standard input.
TEST(GitStatusDraft, ChecksInOrderAndReadsTheBodyOnlyWhenTheEventIsRight) {
  struct Case {
    const char* name;
    StatusTarget target;
    bool body_fails;
    std::string error;  // empty: a draft
    int body_reads;
  };
  // The owner is repeated last in `to`; the expected recipients, owner then kOther, therefore
  // cover both the order and the dropped duplicate.
  const StatusTarget good{kRoot, "resolved", kOwner, "repo", "euc1", {kOther, kOwner}};
  StatusTarget bad_root = good;
  bad_root.root = "xyz";
  StatusTarget bad_word = good;
  bad_word.status = "done";
  StatusTarget half_repo = good;
  half_repo.repo_id = std::nullopt;
  const Case cases[] = {
      {"bad root before all", bad_root, true, "must be a 64-character hex string: xyz", 0},
      {"bad word before the body", bad_word, true,
       "invalid status 'done' \xE2\x80\x94 expected one of: open, merged, resolved, closed, draft", 0},
      {"body before the repository", half_repo, true, "no body", 1},
      {"repository after the body", half_repo, false, "--repo-owner and --repo-id must be given together", 1},
      {"a draft", good, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    auto draft = draft_status(c.target, [&]() -> Result<std::string> {
      // Counted before the failure, so a body that fails still counts as one read.
      ++reads;
      if (c.body_fails) return std::unexpected(CliError::user("no body"));
      return std::string("why");
    });
    EXPECT_EQ(reads, c.body_reads);
    if (!c.error.empty()) {
      ASSERT_FALSE(draft);
      EXPECT_EQ(draft.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(draft) << draft.error().message();
    EXPECT_EQ(draft->status, GitStatus::Merged);
    EXPECT_EQ(draft->content, "why");
    EXPECT_EQ(draft->meta.root_event, std::string(64, 'a'));
    EXPECT_EQ(draft->meta.recipients, (std::vector<std::string>{kOwner, kOther}));
    ASSERT_TRUE(draft->meta.repo);
    EXPECT_EQ(draft->meta.repo->owner, kOwner);
    EXPECT_EQ(draft->meta.euc, "euc1");
  }
}

}  // namespace
}  // namespace vorn::cli::commands::git_status
