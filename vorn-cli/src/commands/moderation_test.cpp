/*
 * Checks two moderation helpers without a relay or client: the choice and range check of an
 * expiry, through a table of cases, and the building of the report queue's query path.
 */
#include "vorn-cli/src/commands/moderation.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vorn::cli::commands::moderation {
namespace {

TEST(ModerationTest, ExpiriesAreNeverNegative) {
  constexpr std::uint64_t kNow = 1700000000;
  // Added to kNow this gives 9223372038554775807, above the signed maximum but within
  // std::uint64_t, so the sum has to be taken unsigned.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> in;
    std::optional<std::int64_t> at;
    std::optional<std::uint64_t> expiry;
    const char* failure;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {3600, std::nullopt, kNow + 3600, nullptr},
      {0, std::nullopt, kNow, nullptr},
      {kMax, std::nullopt, kNow + static_cast<std::uint64_t>(kMax), nullptr},
      {std::nullopt, 1783500000, 1783500000u, nullptr},
      {std::nullopt, 0, 0u, nullptr},
      {-3600, std::nullopt, std::nullopt, "--expires-in must be a non-negative number of seconds (got -3600)"},
      {std::nullopt, -1, std::nullopt, "--expires-at must be a non-negative unix timestamp (got -1)"},
  };
  for (const Case& c : cases) {
    auto expiry = resolve_expiry(c.in, c.at, kNow);
    // A null failure marks a row that must succeed; its expiry may still be empty, which means no
    // expiry was asked for.
    if (c.failure != nullptr) {
      ASSERT_FALSE(expiry) << c.failure;
      EXPECT_EQ(expiry.error().category(), CliError::Category::User);
      EXPECT_EQ(expiry.error().message(), c.failure);
    } else {
      ASSERT_TRUE(expiry) << expiry.error().message();
      EXPECT_EQ(*expiry, c.expiry);
    }
  }
}

TEST(ModerationTest, ReportsPath) {
  EXPECT_EQ(reports_path(50, std::nullopt), "/moderation/reports?limit=50");
  EXPECT_EQ(reports_path(20, "open"), "/moderation/reports?limit=20&status=open");
  // The limit goes out as given, and encoding "&" and "=" keeps a status from adding a query
  // parameter.
  EXPECT_EQ(reports_path(-1, "a b&c=d"), "/moderation/reports?limit=-1&status=a%20b%26c%3Dd");
}

}  // namespace
}  // namespace vorn::cli::commands::moderation
