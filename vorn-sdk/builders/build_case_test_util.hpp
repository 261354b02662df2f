#pragma once
// Table-driven checks of builders: each case builds one event and states
// either the error's display text or the exact kind, tags and content.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders::build_cases {

struct BuildCase {
  std::string name;
  std::function<Result<UnsignedEvent>()> build;
  // Display text of the expected refusal; empty when the build must succeed.
  std::string error;
  SdkError::Kind error_kind = SdkError::Kind::InvalidInput;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::optional<std::string> content;  // checked when given
};

inline void run_cases(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.build();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << "built an event, expected: " << c.error;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind, c.error_kind);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->tags, c.tags);
    if (c.content) {
      EXPECT_EQ(got->content, *c.content);
    }
    EXPECT_FALSE(got->allow_self_tagging);
  }
}

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Public keys and ids used by the tables.
inline const std::string kOwner = repeat("ab", 32);
inline const std::string kOwnerUpper = repeat("AB", 32);
inline const std::string kKey1 = repeat("1", 64);
inline const std::string kKey2 = repeat("2", 64);
inline const std::string kKey3 = repeat("3", 64);
inline const std::string kKeyUpperC = repeat("C", 64);
inline const std::string kKeyLowerC = repeat("c", 64);
inline const std::string kId1 = repeat("e1", 32);
inline const std::string kId2 = repeat("e2", 32);
inline const std::string kIdUpper = repeat("EF", 32);
inline const std::string kIdLower = repeat("ef", 32);
inline const std::string kSha1 = repeat("a1b2c3d4e5", 4);         // 40
inline const std::string kSha1Mixed = repeat("A1b2C3d4E5", 4);    // 40, case kept
inline const std::string kSha256 = repeat("0123456789abcdef", 4);  // 64

}  // namespace vorn::sdk::builders::build_cases
