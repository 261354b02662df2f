#pragma once
// Owner-review drafts: requests to create or change an agent, or to give a
// project a home channel, sent to the agent's owner as an encrypted
// observer frame (kind 24200, frame type "telemetry") that the owner's
// desktop application opens for review. Nothing changes until the owner
// saves the draft there. This module validates, encrypts and signs; the
// caller publishes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::agent_management {

inline constexpr std::size_t kMaxChannelChars = 128;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxPromptChars = 20000;
inline constexpr std::size_t kMaxOptionalChars = 300;
inline constexpr std::size_t kMaxVisibilityChars = 16;
inline constexpr std::size_t kMaxDescriptionChars = 2048;

// The signed frame with the request id it carries and its action
// ("create" or "update").
struct DraftFrame {
  platform::nostr::Event event;
  std::string request_id;
  std::string action;
};

using DraftResult = Result<DraftFrame>;

// The text trimmed of Unicode white space, not empty ("{label} is
// required") and at most `max` characters ("{label} is too long (max {max}
// characters)"); user errors.
[[nodiscard]] Result<std::string> required(std::string_view text, std::string_view label, std::size_t max);
// Absent stays absent; a given text is held to `required` with at most 300
// characters.
[[nodiscard]] Result<std::optional<std::string>> optional(const std::optional<std::string>& text,
                                                          std::string_view label);

struct UpdateFields {
  std::optional<std::string> display_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> runtime;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> respond_to;  // "owner-only" or "anyone"
};

struct ProjectChannelFields {
  std::string home_channel;
  std::string name;
  std::string visibility;  // "open" or "private"
  std::optional<std::string> description;
  std::optional<std::uint64_t> ttl_seconds;
  std::optional<std::string> template_name;
};

// Channel ids travel in canonical form (lower-case, hyphenated), whichever
// UUID form was typed, so the desktop application matches them with the
// channels it knows.
[[nodiscard]] DraftResult build_create(const platform::nostr::SecretKey& agent, const platform::nostr::PublicKey& owner,
                                       std::string_view channel, std::string_view display_name,
                                       std::string_view system_prompt);
[[nodiscard]] DraftResult build_update(const platform::nostr::SecretKey& agent, const platform::nostr::PublicKey& owner,
                                       std::string_view channel, std::string_view agent_name,
                                       const UpdateFields& fields);
[[nodiscard]] DraftResult build_project_channel(const platform::nostr::SecretKey& agent,
                                                const platform::nostr::PublicKey& owner,
                                                const ProjectChannelFields& fields);

}  // namespace vorn::cli::agent_management
