/*
 * Pins down how the --committer text is split: four pieces, blanks and empty pieces kept, any
 * other number refused as a user error with a fixed message.
 */
#include "vorn-cli/src/commands/patches.hpp"

#include <gtest/gtest.h>

namespace vorn::cli::commands {
namespace {

TEST(PatchesTest, CommitterOfFourPiecesAsTheyStand) {
  const auto c = patches::parse_committer(" Ana L |ana@x| 1700000000|-60").value();
  EXPECT_EQ(c.name, " Ana L ");
  EXPECT_EQ(c.email, "ana@x");
  EXPECT_EQ(c.timestamp, " 1700000000");
  EXPECT_EQ(c.tz_offset_minutes, "-60");
  const auto empty = patches::parse_committer("|||").value();
  EXPECT_TRUE(empty.name.empty() && empty.email.empty() && empty.timestamp.empty() && empty.tz_offset_minutes.empty());
  // These split into one, three, five and five pieces; "||||" shows that empty pieces count too.
  for (const char* bad : {"", "a|b|c", "a|b|c|d|e", "||||"}) {
    auto refused = patches::parse_committer(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().category(), CliError::Category::User);
    EXPECT_EQ(refused.error().message(), "--committer must be 'name|email|timestamp|tz-offset-minutes'");
  }
}

}  // namespace
}  // namespace vorn::cli::commands
