#pragma once
// Table-driven checks shared by the builder tests: each case builds one event
// and names either the event expected (kind, tags, content) or the error
// expected (its display text and kind).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders::testing {

struct BuildCase {
  std::string name;
  std::function<Result<UnsignedEvent>()> build;
  // Display text of the expected refusal; empty when the build must succeed.
  std::string error;
  SdkError::Kind error_kind = SdkError::Kind::InvalidInput;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::optional<std::string> content;  // checked when given
  bool allow_self_tagging = false;
};

inline BuildCase ok(std::string name, std::function<Result<UnsignedEvent>()> build, std::uint16_t kind,
                    std::vector<Tag> tags, std::string content = "", bool allow_self_tagging = false) {
  return BuildCase{.name = std::move(name),
                   .build = std::move(build),
                   .kind = kind,
                   .tags = std::move(tags),
                   .content = std::move(content),
                   .allow_self_tagging = allow_self_tagging};
}

inline BuildCase fails(std::string name, std::function<Result<UnsignedEvent>()> build, const SdkError& error) {
  return BuildCase{
      .name = std::move(name), .build = std::move(build), .error = error.message(), .error_kind = error.kind};
}

inline void run_cases(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.build();
    if (!c.error.empty()) {
      if (got) {
        ADD_FAILURE() << "built an event, expected: " << c.error;
        continue;
      }
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().kind, c.error_kind);
      continue;
    }
    if (!got) {
      ADD_FAILURE() << "unexpected error: " << got.error().message();
      continue;
    }
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->tags, c.tags);
    if (c.content) EXPECT_EQ(got->content, *c.content);
    EXPECT_EQ(got->allow_self_tagging, c.allow_self_tagging);
  }
}

// The git events, which may name their own signer (an owner filing an issue
// in their repository, an agent assigning itself).
inline void run_self_tagging_cases(std::vector<BuildCase> cases) {
  for (auto& c : cases) c.allow_self_tagging = true;
  run_cases(cases);
}

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An event id whose 32 bytes all equal b, and its hex form.
inline EventId id_of(std::uint8_t b) {
  EventId id;
  id.fill(b);
  return id;
}
inline std::string hex_of(std::uint8_t b) { return event_id_hex(id_of(b)); }

inline platform::uuid::Uuid uuid(std::string_view text) { return platform::uuid::Uuid::parse(text).value(); }

// Written in upper case on purpose: tags carry the lower-case form.
inline const platform::uuid::Uuid kChannel = uuid("7A1C2B3D-4E5F-4a6b-8C7D-9E0F1A2B3C4D");
inline const std::string kChannelText = "7a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Public keys, ids and commit hashes used by the tables.
inline const std::string kKeyA = std::string(64, 'a');
inline const std::string kKeyB = std::string(64, 'b');
inline const std::string kKeyUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
inline const std::string kKeyUpperLowered = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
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
inline const std::string kSha1 = repeat("a1b2c3d4e5", 4);          // 40
inline const std::string kSha1Mixed = repeat("A1b2C3d4E5", 4);     // 40, case kept
inline const std::string kSha256 = repeat("0123456789abcdef", 4);  // 64

}  // namespace vorn::sdk::builders::testing
