/*
 * Checks where read_optional_body takes its text from: neither source gives empty text, a body
 * alone is passed through, both together are refused, and an unreadable file is a User error whose
 * message starts with the quoted path.
 */
#include "vorn-cli/src/commands/pr.hpp"

#include <gtest/gtest.h>

namespace vorn::cli::commands {
namespace {

TEST(PullRequestTest, BodyFromOneSourceOrNone) {
  EXPECT_EQ(pr::read_optional_body(std::nullopt, std::nullopt).value(), "");
  EXPECT_EQ(pr::read_optional_body(std::string("text"), std::nullopt).value(), "text");
  EXPECT_EQ(pr::read_optional_body(std::string("a"), std::string("b")).error().message(),
            "--body and --body-file are mutually exclusive");
  auto missing = pr::read_optional_body(std::nullopt, std::string("/nonexistent/body.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category(), CliError::Category::User);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read \"/nonexistent/body.md\": "));
}

}  // namespace
}  // namespace vorn::cli::commands
