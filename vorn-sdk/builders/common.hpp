#pragma once
// What every event builder shares: the unsigned event it returns, the tag
// constructor, the hexadecimal validators, the content-size rule and the
// builder error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"

namespace vorn::sdk::builders {

using platform::nostr::Tag;
using platform::nostr::UnsignedEvent;

// An event id as the builders take it; written into tags as 64 lowercase
// hexadecimal characters.
using EventId = std::array<std::uint8_t, 32>;

// Largest free-text content a builder accepts, and the smaller bound of diff
// messages and git patches.
inline constexpr std::size_t kMaxContentBytes = 65536;
inline constexpr std::size_t kMaxDiffContentBytes = 61440;

// The text of the Nostr library's refusal of an empty tag.
inline constexpr std::string_view kEmptyTagText = "Empty tag";

struct SdkError {
  enum class Kind { ContentTooLarge, InvalidTag, EmojiTooLong, TooManyMentions, InvalidDiffMetadata, InvalidInput };

  Kind kind = Kind::InvalidInput;
  // ContentTooLarge only.
  std::size_t max = 0;
  std::size_t got = 0;
  // InvalidTag, InvalidDiffMetadata and InvalidInput: the bare text.
  std::string text;

  static SdkError content_too_large(std::size_t max, std::size_t got);
  static SdkError invalid_tag(std::string text);
  static SdkError emoji_too_long();
  static SdkError too_many_mentions();
  static SdkError invalid_diff_metadata(std::string text);
  static SdkError invalid_input(std::string text);

  // The full display text, e.g. "invalid input: <text>".
  std::string message() const;
  bool operator==(const SdkError&) const = default;
};

template <typename T>
using Result = vorn::Result<T, SdkError>;

[[nodiscard]] Result<Tag> tag(std::vector<std::string> parts);
[[nodiscard]] Result<Tag> tag(std::initializer_list<std::string_view> parts);

// At least min_len bytes, all hexadecimal digits; the value is not changed.
[[nodiscard]] Result<void> check_hex_len(std::string_view value, std::size_t min_len, std::string_view label);
// Exactly 64 hexadecimal digits; returns them lower-cased.
[[nodiscard]] Result<std::string> check_hex_exact(std::string_view value, std::string_view label);
// Exactly 40 or 64 hexadecimal digits; the case is kept.
[[nodiscard]] Result<void> check_commit_hex(std::string_view value, std::string_view label);
// Exactly 64 hexadecimal digits; returns them lower-cased.
[[nodiscard]] Result<std::string> check_pubkey_hex(std::string_view value, std::string_view label);

// ContentTooLarge when content is longer than max bytes.
[[nodiscard]] Result<void> check_content_size(std::string_view content, std::size_t max = kMaxContentBytes);

// 64 lowercase hexadecimal characters.
std::string event_id_hex(const EventId& id);

// Makes a tag through `tag` and appends it.
[[nodiscard]] Result<void> append_tag(std::vector<Tag>& tags, std::initializer_list<std::string_view> parts);
[[nodiscard]] Result<void> append_tag(std::vector<Tag>& tags, std::vector<std::string> parts);

}  // namespace vorn::sdk::builders
