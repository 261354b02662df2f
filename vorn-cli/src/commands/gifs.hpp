#pragma once
// The `gifs` group: GIF search and sharing through the relay's proxy of the
// KLIPY provider. The relay's information document names the proxy's two
// endpoints; the provider knows the user only by a per-identity, per-relay
// pseudonym. Nothing is published: a GIF reaches a channel when its cdn_url
// is pasted into a message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::gifs {

using platform::json::Json;

struct Search {
  std::optional<std::string> query;
  std::optional<std::string> locale;
};
struct Share {
  std::string slug;
};
using GifsCmd = std::variant<Search, Share>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<GifsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(GifsCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_search(const VornClient& client, Search args);
[[nodiscard]] CommandTask cmd_share(const VornClient& client, std::string slug);

// The relay-relative paths of the proxy's endpoints.
struct GifDescriptor {
  std::string search;
  std::string share;

  bool operator==(const GifDescriptor&) const = default;
};

struct GifAsset {
  std::string url;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  bool operator==(const GifAsset&) const = default;
};

// One output row.
struct GifEntry {
  std::string cdn_url;
  std::string slug;
  std::string title;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<std::string> preview_url;

  bool operator==(const GifEntry&) const = default;
};

// The rows as printed: a compact array, each row's keys in declared order
// ("preview_url" left out when there is none).
std::string entries_json(const std::vector<GifEntry>& entries);

// GET /info, then parse_gif_descriptor_info of the document.
[[nodiscard]] platform::async::awaitable<Result<GifDescriptor>> resolve_gif_descriptor(const VornClient& client);
// The "vorn-gif" extension and the "gif" descriptor, both paths checked.
[[nodiscard]] Result<GifDescriptor> parse_gif_descriptor_info(const Json& info);
// A path below the relay's own origin: "/..." without "//" at the start, no
// backslash, '%', '?' or '#', and no "." or ".." segment.
bool safe_relay_path(std::string_view path);

// SHA-256 over the secret key, one zero byte and the relay base URL, as 64
// lower-case hex digits: stable per identity and relay, unrelated across
// relays, and revealing neither key.
std::string customer_id(std::span<const std::uint8_t, 32> secret_key, std::string_view relay_url);

// From LANG (nullptr: unset): the part before the first '.', at most five
// characters of it; "en_US" when that is shorter than two bytes or LANG is
// unset or not UTF-8.
std::string default_locale_from(const char* lang);
std::string default_locale();

[[nodiscard]] platform::async::awaitable<Result<std::vector<GifEntry>>> search_entries(
    const VornClient& client, std::string query, std::optional<std::string> locale);

// The provider's answer as rows, in its order.
[[nodiscard]] Result<std::vector<GifEntry>> normalize_gif_response(std::string_view answer);

// The first (size, format) candidate of `file` that is a complete asset: a
// non-empty "url" and non-negative integer "width" and "height".
std::optional<GifAsset> first_complete_gif_asset(
    const Json& file, std::span<const std::pair<std::string_view, std::string_view>> candidates);

}  // namespace vorn::cli::commands::gifs
