/*
 * Finds the relay's GIF proxy, posts searches and share reports to it, and reshapes its answers
 * into rows for printing. Both subcommands first fetch the relay's information document through
 * resolve_gif_descriptor, and the endpoint paths taken from it are checked before a request goes
 * to them. Each request body carries the pseudonym from customer_id, so a search and a later share
 * from one identity on one relay match. A search answer passes through normalize_gif_response,
 * which drops unusable items, and then entries_json. Parsing, checking and formatting are plain
 * functions apart from the coroutines, so they can run without a client.
 */
#include "vorn-cli/src/commands/gifs.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"

namespace vorn::cli::commands::gifs {

namespace {

namespace args = platform::args;
namespace json = platform::json;
namespace ptext = platform::text;

using arg_helpers::option;
using arg_helpers::required;
using arg_helpers::required_text;
using arg_helpers::text;

using Candidate = std::pair<std::string_view, std::string_view>;

// Compared byte for byte with the relay's extension list, so "VORN-GIF" does not count.
constexpr std::string_view kExtension = "vorn-gif";
constexpr std::string_view kProvider = "klipy";
constexpr std::string_view kFallbackLocale = "en_US";

// The main GIF of a result, then its preview, in order of preference.
constexpr std::array<Candidate, 4> kMainCandidates{{{"md", "gif"}, {"hd", "gif"}, {"sm", "gif"}, {"xs", "gif"}}};
// The "hd" size is not tried here and "md" is tried as webp alone, so a result holding nothing but
// md/gif gets a main GIF and no preview.
constexpr std::array<Candidate, 5> kPreviewCandidates{
    {{"sm", "webp"}, {"sm", "gif"}, {"xs", "webp"}, {"xs", "gif"}, {"md", "webp"}}};

// Accepts a non-negative integer whether it is stored as signed or unsigned. A fraction such as
// 2.5 is neither kind, and -1 fails the sign test, so the later read as std::uint64_t cannot wrap.
bool is_unsigned_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string customer_id_of(const VornClient& client) {
  return customer_id(client.keys().secret_bytes(), client.base_url());
}

}  // namespace

// ---- the command line ------------------------------------------------------

args::Command command() {
  return args::Command("gifs")
      .subcommand(args::Command("search")
                      .about("Search or browse trending GIFs via the relay's KLIPY proxy")
                      .long_about("Search or browse trending GIFs via the relay's KLIPY proxy.\n\n"
                                  "Omitting --query returns trending GIFs. The output is a JSON array of GIF "
                                  "objects; paste the `cdn_url` field directly into `vorn messages send --content` "
                                  "to share a GIF.")
                      .arg(option("query", "QUERY", "Search text; omit or leave empty for trending"))
                      .arg(option("locale", "LOCALE", "BCP 47 locale for provider results (default: $LANG or en_US)")))
      .subcommand(args::Command("share")
                      .about("Report a selected GIF to the provider so it enters your Recents")
                      .long_about("Report a selected GIF to the provider so it enters your Recents.\n\n"
                                  "The slug is the provider identifier in the search result objects.")
                      .arg(required("slug", "SLUG", "Provider GIF slug from a search result")));
}

MatchResult<GifsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "search") return Search{text(m, "query"), text(m, "locale")};
  // The slug is declared as a required argument in command(), so the two must change together.
  if (name == "share") return Share{required_text(m, "slug")};
  return arg_helpers::unknown_subcommand("gifs", name);
}

CommandTask dispatch(GifsCmd cmd, VornClient& client) {
  if (auto* search = std::get_if<Search>(&cmd)) co_return co_await cmd_search(client, std::move(*search));
  // With Search handled above, Share is the one alternative left; a new alternative in GifsCmd
  // needs its own branch before this line, or std::get would throw.
  co_return co_await cmd_share(client, std::move(std::get<Share>(cmd).slug));
}

// ---- the subcommands -------------------------------------------------------

CommandTask cmd_search(const VornClient& client, Search args) {
  // A missing --query and an empty one become the same empty string, which the help text describes
  // as a request for trending GIFs.
  auto entries = co_await search_entries(client, args.query.value_or(""), std::move(args.locale));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  print_line(entries_json(*entries));
  co_return CommandResult{};
}

CommandTask cmd_share(const VornClient& client, std::string slug) {
  // The descriptor is fetched anew for this call and not cached, so a share costs one GET followed
  // by one POST.
  auto descriptor = co_await resolve_gif_descriptor(client);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  Json body = Json::object();
  // Uses the same derivation as search_entries; a different id here would make the report belong
  // to another user in the provider's eyes.
  body["customer_id"] = customer_id_of(client);
  body["slug"] = std::move(slug);
  // The proxy's answer says nothing the user needs: a success status is the news.
  auto answer = co_await client.post_json_authed(descriptor->share, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  print_line(R"({"accepted":true})");
  co_return CommandResult{};
}

platform::async::awaitable<Result<std::vector<GifEntry>>> search_entries(const VornClient& client, std::string query,
                                                                         std::optional<std::string> locale) {
  auto descriptor = co_await resolve_gif_descriptor(client);
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()));
  Json body = Json::object();
  body["customer_id"] = customer_id_of(client);
  // LANG is consulted when no locale was given. A given one is sent as it stands, without the
  // shortening that default_locale_from applies.
  body["locale"] = locale ? std::move(*locale) : default_locale();
  body["query"] = std::move(query);
  auto answer = co_await client.post_json_authed(descriptor->search, std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return normalize_gif_response(*answer);
}

// ---- the descriptor ----------------------------------------------------------

platform::async::awaitable<Result<GifDescriptor>> resolve_gif_descriptor(const VornClient& client) {
  auto answer = co_await client.get_public("/info");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto info = json::parse(*answer);
  // A body that is not JSON is reported here, apart from the failure to fetch it; a valid document
  // without GIF support is left to parse_gif_descriptor_info.
  if (!info) co_return std::unexpected(CliError::other("invalid NIP-11 response: " + info.error().message()));
  co_return parse_gif_descriptor_info(*info);
}

Result<GifDescriptor> parse_gif_descriptor_info(const Json& info) {
  // Stays false for a document that is not an object, for a missing list and for a list that is
  // not an array, so these cases share one "not supported" message.
  bool advertised = false;
  if (info.is_object()) {
    if (const auto it = info.find("supported_extensions"); it != info.end() && it->is_array()) {
      // The type test comes before get_ref, so numbers or nested arrays in the list are passed
      // over without being read as strings.
      for (const auto& extension : *it)
        advertised = advertised || (extension.is_string() && extension.get_ref<const std::string&>() == kExtension);
    }
  }
  // This return also guards the lookup below: past it, `info` is known to be an object.
  if (!advertised) {
    return std::unexpected(
        CliError::other(R"(this relay does not support GIF search (missing "vorn-gif" in supported_extensions))"));
  }
  const auto gif = info.find("gif");
  if (gif == info.end())
    return std::unexpected(CliError::other(R"(relay advertises vorn-gif but has no "gif" descriptor)"));
  // A missing provider, or a "gif" value of null, reads as empty text and so ends in the
  // unsupported-provider error.
  const std::string provider = json::text_or(*gif, "provider");
  if (provider != kProvider) {
    return std::unexpected(
        CliError::other("unsupported GIF provider \"" + provider + R"(" (only "klipy" is supported))"));
  }
  GifDescriptor descriptor{json::text_or(*gif, "search"), json::text_or(*gif, "share")};
  // The search path is judged first, so when both paths are bad the message names that one. A
  // missing path reads as empty and is refused too.
  if (!safe_relay_path(descriptor.search)) {
    return std::unexpected(CliError::other("relay gif descriptor search path is not a safe relay-relative path: " +
                                           ptext::quoted(descriptor.search)));
  }
  if (!safe_relay_path(descriptor.share)) {
    return std::unexpected(CliError::other("relay gif descriptor share path is not a safe relay-relative path: " +
                                           ptext::quoted(descriptor.share)));
  }
  return descriptor;
}

bool safe_relay_path(std::string_view path) {
  // A leading "//" would make the text a network-path reference, in which the next part names a
  // host instead of a directory on this relay.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  // '?' and '#' would end the path early, '%' could spell a dot or slash in encoded form that the
  // segment test below does not see, and some URL parsers treat a backslash as a slash.
  if (path.find_first_of("\\%?#") != std::string_view::npos) return false;
  // Walks the segments after the leading slash. For "/a/.." (size 5) the first segment is [1, 2) =
  // "a", then start becomes 3 and [3, 5) = ".." is refused.
  std::size_t start = 1;
  while (start <= path.size()) {
    // find gives npos for the last segment, and min turns that into the end of the path. After a
    // trailing slash, start equals the size and the segment is empty, which is allowed.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // Whole segments are compared, so names that merely begin with dots, such as "..b" or
    // ".well-known", pass.
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---- the user's pseudonym and locale -------------------------------------------

std::string customer_id(std::span<const std::uint8_t, 32> secret_key, std::string_view relay_url) {
  // The byte layout hashed here is the identity itself: changing the order, the separator or the
  // spelling of the URL gives existing users a new pseudonym. Even a trailing slash on the URL
  // counts. The explicit length matters because the key may contain zero bytes.
  std::string input(reinterpret_cast<const char*>(secret_key.data()), secret_key.size());
  input.push_back('\0');
  input.append(relay_url);
  std::string id = platform::nostr::sha256_hex(input);
  platform::secret::secure_wipe(input);
  return id;
}

std::string default_locale_from(const char* lang) {
  // The null test must come first, since the text functions need a real string, and the encoding
  // is checked before characters are counted.
  if (lang == nullptr || !ptext::is_valid_utf8(lang)) return std::string(kFallbackLocale);
  std::string_view value(lang);
  // Drops the charset suffix: "de_DE.UTF-8" becomes "de_DE". Without a dot, find gives npos and
  // the whole value is kept.
  value = value.substr(0, value.find('.'));
  value = ptext::truncate_chars(value, 5);
  // This counts bytes, unlike the line above, which counts characters. "C.UTF-8" is down to "C"
  // here and falls back, while one two-byte character is kept.
  if (value.size() < 2) return std::string(kFallbackLocale);
  return std::string(value);
}

std::string default_locale() { return default_locale_from(std::getenv("LANG")); }

// ---- the provider's answer -------------------------------------------------------

std::optional<GifAsset> first_complete_gif_asset(const Json& file, std::span<const Candidate> candidates) {
  // Provider data may have another shape, so each level is checked to be an object before a key is
  // looked up in it.
  if (!file.is_object()) return std::nullopt;
  for (const auto& [size, format] : candidates) {
    const auto by_size = file.find(size);
    if (by_size == file.end() || !by_size->is_object()) continue;
    const auto asset = by_size->find(format);
    if (asset == by_size->end() || !asset->is_object()) continue;
    const std::string url = json::text_or(*asset, "url");
    const auto width = asset->find("width");
    const auto height = asset->find("height");
    // The end() tests stand before the dereferences and must stay there. An incomplete candidate
    // just moves the search on to the next, and a width or height of 0 counts as complete.
    if (url.empty() || width == asset->end() || height == asset->end() || !is_unsigned_integer(*width) ||
        !is_unsigned_integer(*height))
      continue;
    return GifAsset{url, width->get<std::uint64_t>(), height->get<std::uint64_t>()};
  }
  return std::nullopt;
}

Result<std::vector<GifEntry>> normalize_gif_response(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("invalid GIF search response: " + parsed.error().message()));
  // Points into `parsed`, so that document must stay alive and unchanged until the loop below is
  // done. It remains null unless both levels of the envelope have the expected shape.
  const Json* items = nullptr;
  if (parsed->is_object()) {
    if (const auto outer = parsed->find("data"); outer != parsed->end() && outer->is_object()) {
      if (const auto inner = outer->find("data"); inner != outer->end() && inner->is_array()) items = &*inner;
    }
  }
  if (items == nullptr)
    return std::unexpected(CliError::other("GIF search response missing expected envelope data.data array"));

  std::vector<GifEntry> rows;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    // A "type" that is not a string compares unequal to "gif", so such an item is skipped like one
    // without a type.
    if (const auto type = item.find("type"); type == item.end() || *type != "gif") continue;
    std::string slug = json::text_or(item, "slug");
    if (slug.empty()) continue;
    // The trimmed view refers to the temporary text_or returns, so the copy into a string has to
    // happen within this one expression.
    std::string title(ptext::trim(json::text_or(item, "title")));
    if (title.empty()) title = "GIF";
    const auto file = item.find("file");
    if (file == item.end()) continue;
    auto main = first_complete_gif_asset(*file, kMainCandidates);
    // Without a main GIF there is no row, even if the item has a webp; a missing preview merely
    // leaves preview_url unset.
    if (!main) continue;
    auto preview = first_complete_gif_asset(*file, kPreviewCandidates);
    GifEntry row{std::move(main->url), std::move(slug), std::move(title), main->width, main->height, std::nullopt};
    if (preview) row.preview_url = std::move(preview->url);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string entries_json(const std::vector<GifEntry>& entries) {
  // The ordered type keeps keys as they are inserted, so the order of the assignments below is the
  // printed order. No entries give "[]".
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& entry : entries) {
    json::OrderedJson row = json::OrderedJson::object();
    row["cdn_url"] = entry.cdn_url;
    row["slug"] = entry.slug;
    row["title"] = entry.title;
    row["width"] = entry.width;
    row["height"] = entry.height;
    if (entry.preview_url) row["preview_url"] = *entry.preview_url;
    out.push_back(std::move(row));
  }
  return json::dump(out);
}

}  // namespace vorn::cli::commands::gifs
