#pragma once
// The custom-emoji palette: every identity's kind-30030 set (d tag
// "vorn:custom-emoji") joined into one map from shortcode to image URL, the
// ":shortcode:" words of a text, and the emoji tags a message gets for them.
//
// Sets come from any author, so an entry whose URL fails the custom-emoji
// URL check is never read, and the caller's own set wins over everyone
// else's: nobody can swap the image behind one of your own shortcodes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands::emoji {

using platform::json::Json;

inline constexpr std::string_view kEmojiSetDTag = "vorn:custom-emoji";
inline constexpr std::uint32_t kEmojiSetKind = 30030;

struct EmojiEntry {
  std::string shortcode;
  std::string url;

  bool operator==(const EmojiEntry&) const = default;
};

// {"shortcode": ..., "url": ...}.
Json entry_json(const EmojiEntry& entry);

// {"#d": ["vorn:custom-emoji"], "kinds": [30030]}: every identity's set.
Json palette_filter();

// The ["emoji", shortcode, url] tags of one set event, in tag order: the
// shortcode normalised, the URL any non-empty text, the first of two equal
// shortcodes kept. This reads the caller's own set as it stands.
std::vector<EmojiEntry> emoji_tags_of(const Json& event);

// emoji_tags_of, where only an entry whose URL passes the custom-emoji URL
// check counts: what the palette takes from a set of any author.
std::vector<EmojiEntry> usable_emoji_of(const Json& event);

// The palette sorted by shortcode. An entry of `own_pubkey`'s set (an event
// it signed) wins; among the others the newest set wins, and at equal
// created_at the byte-wise smaller URL. Independent of the events' order.
std::vector<EmojiEntry> union_custom_emoji(const std::vector<Json>& events,
                                           std::optional<std::string_view> own_pubkey = std::nullopt);

// The distinct ":shortcode:" words of the text, lower-cased, in order.
std::vector<std::string> scan_shortcodes(std::string_view text);

// The workspace palette as union_custom_emoji gives it, the client's own
// set winning. A relay error passes through; an answer that is not a JSON
// array is Other "failed to parse emoji set query: {}".
[[nodiscard]] platform::async::awaitable<Result<std::vector<EmojiEntry>>> fetch_palette(
    const client::VornClient& client);

// ["emoji", code, url] for each scanned shortcode the palette holds, in scan
// order; no request when the text holds no shortcode. A relay error passes
// through; an answer that is not a JSON array is Other "failed to parse
// emoji set query: {}".
[[nodiscard]] platform::async::awaitable<Result<std::vector<platform::nostr::Tag>>> resolve_emoji_tags_for_content(
    const client::VornClient& client, std::string content);

}  // namespace vorn::cli::commands::emoji
