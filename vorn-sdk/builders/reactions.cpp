/*
 * Builds the unsigned events for plain and custom emoji reactions, for taking a reaction back and
 * for the custom emoji set. Input is checked first, then the tags are collected, and make_event
 * joins them with the kind and content. Custom emoji pass the same shortcode and URL checks in a
 * reaction and in the set, so both spell a code alike. The first refusal ends the build and no
 * partial event is returned.
 */
#include "vorn-sdk/builders/reactions.hpp"

#include <unordered_set>

#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

using detail::make_event;

namespace {

// Counted in characters, so 64 four-byte emoji, 256 bytes in all, still fit.
constexpr std::size_t kMaxEmojiChars = 64;
constexpr std::size_t kMaxShortcodeBytes = 64;
constexpr std::size_t kMaxEmojiUrlBytes = 2048;
// Fixed, so that every set a user publishes has the same address and a newer one replaces the
// older.
constexpr std::string_view kEmojiSetId = "vorn:custom-emoji";

bool is_shortcode_char(char c) { return platform::text::ascii::is_alnum(c) || c == '-' || c == '_'; }

}  // namespace

// Blanks go before colons, so "  :Party_Time:  " becomes "party_time". Blanks inside the colons
// stay and are refused as characters. The length is measured after stripping, so surrounding
// colons do not count towards the 64 bytes.
Result<std::string> normalize_custom_emoji_shortcode(std::string_view shortcode) {
  std::string_view s = platform::text::trim(shortcode);
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  if (s.empty()) return std::unexpected(SdkError::invalid_input("emoji shortcode must not be empty"));
  if (s.size() > kMaxShortcodeBytes)
    return std::unexpected(SdkError::invalid_input("emoji shortcode exceeds " + std::to_string(kMaxShortcodeBytes) +
                                                   " bytes (got " + std::to_string(s.size()) + ")"));
  for (char c : s)
    if (!is_shortcode_char(c))
      return std::unexpected(
          SdkError::invalid_input("emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores"));
  return platform::text::ascii::to_lower(s);
}

Result<void> check_custom_emoji_url(std::string_view url) {
  if (url.empty()) return std::unexpected(SdkError::invalid_input("emoji image URL must not be empty"));
  if (url.size() > kMaxEmojiUrlBytes)
    return std::unexpected(
        SdkError::invalid_input("emoji image URL exceeds 2048 bytes (got " + std::to_string(url.size()) + ")"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected(SdkError::invalid_input("emoji image URL must start with http:// or https://"));
  return {};
}

Result<UnsignedEvent> build_reaction(const EventId& target, std::string_view emoji) {
  if (platform::text::count_chars(emoji) > kMaxEmojiChars) return std::unexpected(SdkError::emoji_too_long());
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(target)}));
  return make_event(7, std::move(tags), emoji);
}

// Takes the id of the reaction event itself, not of the event reacted to.
Result<UnsignedEvent> build_remove_reaction(const EventId& reaction) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(reaction)}));
  return make_event(5, std::move(tags), "");
}

Result<UnsignedEvent> build_custom_emoji_reaction(const EventId& target, std::string_view shortcode,
                                                  std::string_view url) {
  auto code = normalize_custom_emoji_shortcode(shortcode);
  if (!code) return std::unexpected(std::move(code.error()));
  VORN_SDK_TRY(check_custom_emoji_url(url));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(target)}));
  VORN_SDK_TRY(append_tag(tags, {"emoji", *code, url}));
  // Uses the normalised code, as the tag does, so that the content and the "emoji" tag name the
  // same emoji.
  return make_event(7, std::move(tags), ":" + *code + ":");
}

Result<UnsignedEvent> build_custom_emoji_set(const std::vector<CustomEmoji>& emoji) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"d", kEmojiSetId}));
  std::unordered_set<std::string> used;
  for (const auto& e : emoji) {
    auto code = normalize_custom_emoji_shortcode(e.shortcode);
    if (!code) return std::unexpected(std::move(code.error()));
    VORN_SDK_TRY(check_custom_emoji_url(e.url));
    // Compares normalised codes: "Party" and ":party:" collide, and the whole set is refused
    // rather than one entry dropped.
    if (!used.insert(*code).second)
      return std::unexpected(SdkError::invalid_input("duplicate emoji shortcode: " + *code));
    VORN_SDK_TRY(append_tag(tags, {"emoji", *code, e.url}));
  }
  return make_event(30030, std::move(tags), "");
}

}  // namespace vorn::sdk::builders
