#pragma once
// Table-driven checks shared by the builder tests: each case builds one event
// and names either the event expected or the error expected.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders::testing {

struct BuildCase {
  std::string name;
  std::function<Result<UnsignedEvent>()> build;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  bool allow_self_tagging = false;
  std::optional<SdkError> error;  // set: the build must fail with exactly this
};

inline BuildCase ok(std::string name, std::function<Result<UnsignedEvent>()> build, std::uint16_t kind,
                    std::vector<Tag> tags, std::string content = "", bool allow_self_tagging = false) {
  return BuildCase{std::move(name), std::move(build), kind, std::move(tags), std::move(content),
                   allow_self_tagging, std::nullopt};
}

inline BuildCase fails(std::string name, std::function<Result<UnsignedEvent>()> build, SdkError error) {
  return BuildCase{std::move(name), std::move(build), 0, {}, "", false, std::move(error)};
}

inline void run_cases(const std::vector<BuildCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.build();
    if (c.error) {
      if (r) {
        ADD_FAILURE() << "expected error: " << c.error->message();
        continue;
      }
      EXPECT_EQ(r.error().message(), c.error->message());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    if (!r) {
      ADD_FAILURE() << "unexpected error: " << r.error().message();
      continue;
    }
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->tags, c.tags);
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->allow_self_tagging, c.allow_self_tagging);
  }
}

// An event id whose 32 bytes all equal b, and its hex form.
inline EventId id_of(std::uint8_t b) {
  EventId id;
  id.fill(b);
  return id;
}
inline std::string hex_of(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string pair{kDigits[b >> 4], kDigits[b & 0x0f]};
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

inline platform::uuid::Uuid uuid(std::string_view text) { return platform::uuid::Uuid::parse(text).value(); }

// Written in upper case on purpose: tags carry the lower-case form.
inline const platform::uuid::Uuid kChannel = uuid("7A1C2B3D-4E5F-4a6b-8C7D-9E0F1A2B3C4D");
inline const std::string kChannelText = "7a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

inline const std::string kKeyA = std::string(64, 'a');
inline const std::string kKeyB = std::string(64, 'b');
inline const std::string kKeyUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
inline const std::string kKeyUpperLowered = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

}  // namespace vorn::sdk::builders::testing
