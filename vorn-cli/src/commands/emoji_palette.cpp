/*
 * Gathers shortcode and URL pairs from emoji set events, merges them into one palette and uses it
 * to turn the colon words of a message into tags. Resolving a message scans its text first and
 * queries the relay only when a word was found; the answer is parsed, each event is reduced to its
 * usable entries, and competing entries are ranked per shortcode. The merged palette comes out
 * sorted by shortcode, and the tag lookup depends on that order.
 */
#include "vorn-cli/src/commands/emoji_palette.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-sdk/builders/reactions.hpp"

namespace vorn::cli::commands::emoji {

namespace {

namespace json = platform::json;
namespace ascii = platform::text::ascii;
namespace builders = sdk::builders;

bool is_shortcode_byte(char c) { return ascii::is_alnum(c) || c == '_' || c == '-'; }

// A missing field, or one that is not an integer such as the string "99", counts as 0 instead of
// failing. Such a set still takes part: it ranks below a positive time and above a negative one.
std::int64_t created_at_of(const Json& event) {
  if (!event.is_object()) return 0;
  const auto it = event.find("created_at");
  if (it == event.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // An unsigned value above the signed range does not fit.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 0;
}

// The best entry so far for one shortcode, with the facts about its set that decide whether a
// later one may take its place.
struct Held {
  std::string url;
  std::int64_t created_at = 0;
  bool own = false;
};

// Whether `candidate` replaces `held` for the same shortcode.
bool replaces(const Held& candidate, const Held& held) {
  // Ownership is compared before time, so an own entry from 100 holds against someone else's from
  // 200.
  if (candidate.own != held.own) return candidate.own;
  if (candidate.created_at != held.created_at) return candidate.created_at > held.created_at;
  return candidate.url < held.url;
}

std::vector<EmojiEntry> read_emoji_tags(const Json& event, bool check_urls) {
  std::vector<EmojiEntry> entries;
  if (!event.is_object()) return entries;
  const auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_array()) return entries;
  for (const auto& tag : *tags) {
    // The size test has to precede the indexing it guards. Elements past the third are ignored.
    if (!tag.is_array() || tag.size() < 3 || tag[0] != "emoji" || !tag[1].is_string() || !tag[2].is_string()) continue;
    const auto& url = tag[2].get_ref<const std::string&>();
    // The URL is judged before the shortcode is claimed. With check_urls, a cat tag with a refused
    // URL leaves cat open for a later cat tag with a good one; without it, the first of the two
    // stays.
    if (url.empty() || (check_urls && !builders::check_custom_emoji_url(url))) continue;
    auto shortcode = builders::normalize_custom_emoji_shortcode(tag[1].get_ref<const std::string&>());
    if (!shortcode) continue;
    const bool seen =
        std::any_of(entries.begin(), entries.end(), [&](const EmojiEntry& e) { return e.shortcode == *shortcode; });
    if (!seen) entries.push_back({std::move(*shortcode), url});
  }
  return entries;
}

}  // namespace

Json entry_json(const EmojiEntry& entry) {
  Json out = Json::object();
  out["shortcode"] = entry.shortcode;
  out["url"] = entry.url;
  return out;
}

Json palette_filter() {
  Json filter = Json::object();
  filter["#d"] = Json::array({std::string(kEmojiSetDTag)});
  filter["kinds"] = Json::array({kEmojiSetKind});
  return filter;
}

std::vector<EmojiEntry> emoji_tags_of(const Json& event) { return read_emoji_tags(event, false); }

std::vector<EmojiEntry> usable_emoji_of(const Json& event) { return read_emoji_tags(event, true); }

std::vector<EmojiEntry> union_custom_emoji(const std::vector<Json>& events,
                                           std::optional<std::string_view> own_pubkey) {
  std::map<std::string, Held> palette;
  for (const auto& event : events) {
    // With no own key every set counts as foreign, and time and URL alone decide.
    const bool own = own_pubkey && messages::is_signed_by(event, *own_pubkey);
    const std::int64_t created_at = created_at_of(event);
    for (auto& entry : usable_emoji_of(event)) {
      Held candidate{std::move(entry.url), created_at, own};
      // candidate is copied here, not moved, so it is still whole for the comparison when the
      // shortcode is already held.
      auto [it, inserted] = palette.try_emplace(entry.shortcode, candidate);
      if (!inserted && replaces(candidate, it->second)) it->second = std::move(candidate);
    }
  }
  // The map iterates in byte order of its keys, which gives the sorting that the binary search in
  // resolve_emoji_tags_for_content needs.
  std::vector<EmojiEntry> out;
  out.reserve(palette.size());
  for (auto& [shortcode, held] : palette) out.push_back({shortcode, std::move(held.url)});
  return out;
}

std::vector<std::string> scan_shortcodes(std::string_view text) {
  std::vector<std::string> codes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ':' || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_shortcode_byte(text[end])) ++end;
    // A failed start moves on by one byte only: in "::x::" the second colon must still get its
    // chance to open x.
    if (end == i + 1 || end >= text.size() || text[end] != ':') {
      ++i;
      continue;
    }
    std::string code = ascii::to_lower(text.substr(i + 1, end - i - 1));
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
    // The closing colon is used up and cannot open the next word, so ":a:b:" yields a but not b.
    i = end + 1;
  }
  return codes;
}

// The client is held by reference across the query, so it must outlive the awaitable.
platform::async::awaitable<Result<std::vector<EmojiEntry>>> fetch_palette(const client::VornClient& client) {
  auto answer = co_await client.query(palette_filter());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = json::parse(*answer);
  if (!parsed)
    co_return std::unexpected(CliError::other("failed to parse emoji set query: " + parsed.error().message()));
  // An object such as {} parses without error, so the shape needs its own check before the
  // elements are copied.
  if (!parsed->is_array())
    co_return std::unexpected(CliError::other("failed to parse emoji set query: expected a JSON array of events"));
  std::vector<Json> events(parsed->begin(), parsed->end());
  co_return union_custom_emoji(events, client.public_key_hex());
}

platform::async::awaitable<Result<std::vector<platform::nostr::Tag>>> resolve_emoji_tags_for_content(
    const client::VornClient& client, std::string content) {
  std::vector<platform::nostr::Tag> tags;
  const auto codes = scan_shortcodes(content);
  if (codes.empty()) co_return tags;
  auto palette = co_await fetch_palette(client);
  if (!palette) co_return std::unexpected(std::move(palette.error()));
  // Walking the codes rather than the palette gives the tags in text order, one for each distinct
  // code.
  for (const auto& code : codes) {
    const auto it = std::lower_bound(palette->begin(), palette->end(), code,
                                     [](const EmojiEntry& e, const std::string& c) { return e.shortcode < c; });
    // For an unknown code the search stops at the next larger shortcode or at the end, so equality
    // has to be checked.
    if (it != palette->end() && it->shortcode == code) tags.push_back({"emoji", code, it->url});
  }
  co_return tags;
}

}  // namespace vorn::cli::commands::emoji
