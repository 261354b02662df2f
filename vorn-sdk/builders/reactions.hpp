#pragma once
// Reactions, the removal of one's own reaction and the user's custom emoji
// set, with the checks every custom emoji passes.

#include <string>
#include <string_view>
#include <vector>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

struct CustomEmoji {
  std::string shortcode;
  std::string url;
  bool operator==(const CustomEmoji&) const = default;
};

// Kind 7; the emoji text may hold at most 64 characters (not bytes).
[[nodiscard]] Result<UnsignedEvent> build_reaction(const EventId& target, std::string_view emoji);
// Kind 5 naming one's own reaction event.
[[nodiscard]] Result<UnsignedEvent> build_remove_reaction(const EventId& reaction);
// Kind 7 with content ":shortcode:" and the matching "emoji" tag.
[[nodiscard]] Result<UnsignedEvent> build_custom_emoji_reaction(const EventId& target, std::string_view shortcode,
                                                                std::string_view url);
// Kind 30030, the user's one addressable emoji set; an empty list clears it.
[[nodiscard]] Result<UnsignedEvent> build_custom_emoji_set(const std::vector<CustomEmoji>& emoji);

// Trims whitespace and surrounding colons; 1 to 64 bytes of [A-Za-z0-9_-],
// returned lower-cased.
[[nodiscard]] Result<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode);
// Non-empty, at most 2048 bytes, an http:// or https:// URL.
[[nodiscard]] Result<void> check_custom_emoji_url(std::string_view url);

}  // namespace vorn::sdk::builders
