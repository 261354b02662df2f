#pragma once
// Projects (kind 30621): several git repositories under one slug, optionally
// with a home channel; the rules every project tag list must satisfy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

// One member repository of a project.
struct ProjectMemberCoord {
  std::string coordinate;            // "30617:" + lower-case owner + ":" + repository id
  std::optional<std::string> relay;  // relay hint, third element of the "a" tag

  // A coordinate text; the result has no relay hint.
  [[nodiscard]] static Result<ProjectMemberCoord> parse_full(std::string_view text);
  // "a", the coordinate and, when present, the relay.
  std::vector<std::string> to_tag_parts() const;

  bool operator==(const ProjectMemberCoord&) const = default;
};

// `channel` must parse as a UUID and is written as given; `visibility` is
// "listed" or "unlisted". The result is checked like any edited tag list.
[[nodiscard]] Result<UnsignedEvent> build_project(std::string_view slug, std::optional<std::string_view> name,
                                                  std::optional<std::string_view> description,
                                                  const std::vector<ProjectMemberCoord>& members,
                                                  std::optional<std::string_view> channel,
                                                  std::optional<std::string_view> visibility);

// A project from a complete tag list, kept in its order.
[[nodiscard]] Result<UnsignedEvent> build_project_with_tags(std::string_view content, std::vector<Tag> tags);

[[nodiscard]] Result<void> validate_project_envelope(const std::vector<Tag>& tags);

}  // namespace vorn::sdk::builders
