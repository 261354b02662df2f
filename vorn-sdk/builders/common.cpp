/*
 * Makes the errors, tags and input checks that the event builders are put together from. Each
 * check returns success or an SdkError value, so a builder can pass the refusal straight on. The
 * tag functions lead to a single constructor that refuses an empty list, and the append functions
 * add its result to the caller's vector. All functions work on their arguments alone.
 */
#include "vorn-sdk/builders/common.hpp"

#include <algorithm>

#include "platform/encoding/hex.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sdk::builders {

// The factories fill in just the fields their kind uses and leave the rest at their defaults.
// Equality compares all fields, so two errors of one kind made from the same arguments are equal.
SdkError SdkError::content_too_large(std::size_t max, std::size_t got) {
  return {.kind = Kind::ContentTooLarge, .max = max, .got = got};
}

SdkError SdkError::invalid_tag(std::string text) { return {.kind = Kind::InvalidTag, .text = std::move(text)}; }

SdkError SdkError::emoji_too_long() { return {.kind = Kind::EmojiTooLong}; }

SdkError SdkError::too_many_mentions() { return {.kind = Kind::TooManyMentions}; }

SdkError SdkError::invalid_diff_metadata(std::string text) {
  return {.kind = Kind::InvalidDiffMetadata, .text = std::move(text)};
}

SdkError SdkError::invalid_input(std::string text) { return {.kind = Kind::InvalidInput, .text = std::move(text)}; }

// The limits 64 and 50 are fixed words in these texts, so they must be kept in step by hand with
// the checks that raise them. Only ContentTooLarge prints the numbers it carries.
std::string SdkError::message() const {
  switch (kind) {
    case Kind::ContentTooLarge:
      return "content exceeds maximum size of " + std::to_string(max) + " bytes (got " + std::to_string(got) + ")";
    case Kind::InvalidTag:
      return "invalid tag: " + text;
    case Kind::EmojiTooLong:
      return "emoji exceeds maximum length of 64 characters";
    case Kind::TooManyMentions:
      return "too many mentions (max 50)";
    case Kind::InvalidDiffMetadata:
      return "invalid diff metadata: " + text;
    case Kind::InvalidInput:
      return "invalid input: " + text;
  }
  return text;
}

Result<Tag> tag(std::vector<std::string> parts) {
  if (parts.empty()) return std::unexpected(SdkError::invalid_tag(std::string(kEmptyTagText)));
  return Tag(std::move(parts));
}

// Copies the views into strings, so the parts need not outlive the call, then uses the vector
// overload to keep the emptiness rule in one place.
Result<Tag> tag(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> copy;
  copy.reserve(parts.size());
  for (auto p : parts) copy.emplace_back(p);
  return tag(std::move(copy));
}

std::string event_id_hex(const EventId& id) { return platform::encoding::hex_encode(id); }

// The vector is touched only after the tag was made, so a refusal leaves it as it was.
Result<void> append_tag(std::vector<Tag>& tags, std::initializer_list<std::string_view> parts) {
  auto t = tag(parts);
  if (!t) return std::unexpected(std::move(t.error()));
  tags.push_back(std::move(*t));
  return {};
}

Result<void> append_tag(std::vector<Tag>& tags, std::vector<std::string> parts) {
  auto t = tag(std::move(parts));
  if (!t) return std::unexpected(std::move(t.error()));
  tags.push_back(std::move(*t));
  return {};
}

// Reports InvalidDiffMetadata, where the other hexadecimal checks report InvalidInput. With a
// minimum of 7, "abcdef0" passes, while "abc" fails on length and "abcdefz" on its last character.
Result<void> check_hex_len(std::string_view value, std::size_t min_len, std::string_view label) {
  if (value.size() >= min_len && platform::encoding::is_hex_digits(value)) return {};
  return std::unexpected(SdkError::invalid_diff_metadata(std::string(label) + " must be at least " +
                                                         std::to_string(min_len) + " hex characters (got " +
                                                         platform::text::quoted(value) + ")"));
}

Result<std::string> check_hex_exact(std::string_view value, std::string_view label) {
  if (platform::encoding::is_hex(value, 64)) return platform::text::ascii::to_lower(value);
  return std::unexpected(SdkError::invalid_input(std::string(label) + " must be a 64-character hex string"));
}

// Returns no value, so the caller goes on with its own text in its original case. Lengths between
// 40 and 64, such as 41 or 63, are refused.
Result<void> check_commit_hex(std::string_view value, std::string_view label) {
  if ((platform::encoding::is_hex(value, 40) || platform::encoding::is_hex(value, 64))) return {};
  return std::unexpected(SdkError::invalid_input(
      std::string(label) + " must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got " +
      platform::text::quoted(value) + ")"));
}

// Same rule as check_hex_exact; only the end of the error text differs, "hex pubkey" instead of
// "hex string".
Result<std::string> check_pubkey_hex(std::string_view value, std::string_view label) {
  if (platform::encoding::is_hex(value, 64)) return platform::text::ascii::to_lower(value);
  return std::unexpected(SdkError::invalid_input(std::string(label) + " must be a 64-character hex pubkey"));
}

// Counts bytes, not characters, and the bound itself is allowed: 65536 passes and 65537 does not.
Result<void> check_content_size(std::string_view content, std::size_t max) {
  if (content.size() > max) return std::unexpected(SdkError::content_too_large(max, content.size()));
  return {};
}

}  // namespace vorn::sdk::builders
