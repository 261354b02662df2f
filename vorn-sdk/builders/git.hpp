#pragma once
// Git repositories: repository ids, the repository coordinate that every other
// git event names, and repository announcements (kind 30617).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

// A repository named by its owner's public key and its repository id. Plain
// data: nothing is checked until the coordinate is written.
struct GitRepoCoord {
  std::string owner;    // 64 hex digits, either case
  std::string repo_id;  // the "d" tag of the owner's announcement

  // "30617:" + lower-cased owner + ":" + repository id.
  [[nodiscard]] Result<std::string> to_a_tag_value() const;
};

[[nodiscard]] Result<void> check_repo_id(std::string_view repo_id);

// A new repository's announcement; the content is empty.
[[nodiscard]] Result<UnsignedEvent> build_repo_announcement(std::string_view repo_id,
                                                            std::optional<std::string_view> name,
                                                            std::optional<std::string_view> description,
                                                            const std::vector<std::string>& clone_urls,
                                                            std::optional<std::string_view> web_url,
                                                            const std::vector<std::string>& relays);

// An announcement from a complete (edited) tag list: every "d" tag is replaced
// by one ["d", repo_id] in front; the other tags pass through untested.
[[nodiscard]] Result<UnsignedEvent> build_repo_announcement_with_tags(std::string_view repo_id,
                                                                      std::string_view content, std::vector<Tag> tags);

}  // namespace vorn::sdk::builders
