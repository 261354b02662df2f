/*
 * Turns a `feed get` command line into a single relay query and prints the events that come back.
 * from_matches yields a Get, dispatch moves it into cmd_get_feed, and that checks the types text,
 * builds the filter with feed_filter, awaits the client and hands the answer to the printer. A bad
 * type name ends the command before the query is sent, while a limit that is too large is lowered
 * without complaint. Errors come back as the unexpected side of the results.
 */
#include "vorn-cli/src/commands/feed.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/messages.hpp"

namespace vorn::cli::commands::feed {

namespace {

namespace args = platform::args;
using platform::json::Json;

constexpr std::uint32_t kDefaultLimit = 20, kMaxLimit = 50;

// In the order the refusal lists them.
constexpr std::array<std::string_view, 4> kFeedTypes = {"mentions", "needs_action", "activity", "agent_activity"};

std::string feed_type_list() {
  std::string out;
  for (const auto type : kFeedTypes) {
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

args::Command get_command() {
  return args::Command("get")
      .about("Get recent activity feed entries")
      // "since" goes out as a signed 64-bit number, so the parser keeps it
      // within that range rather than letting it wrap.
      .arg(arg_helpers::option("since", "SINCE", "Unix timestamp \xE2\x80\x94 return entries after this time")
               .value_u64(0, std::numeric_limits<std::int64_t>::max()))
      .arg(arg_helpers::option("limit", "LIMIT", "Maximum number of results to return").value_u32())
      .arg(arg_helpers::option(
          "types", "TYPES", "Comma-separated feed types to include: mentions, needs_action, activity, agent_activity"));
}

}  // namespace

args::Command command() { return args::Command("feed").subcommand(get_command()); }

MatchResult<FeedCmd> from_matches(const args::Matches& matches) {
  const auto chosen = arg_helpers::subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") {
    return Get{m.get_u64("since"), arg_helpers::number<std::uint32_t>(m, "limit"), arg_helpers::text(m, "types")};
  }
  return arg_helpers::unknown_subcommand("feed", name);
}

Result<std::vector<std::string>> parse_feed_types(std::string_view text) {
  std::vector<std::string> types;
  while (true) {
    // Without a comma this is npos, and substr(0, npos) then takes the whole remaining text as the
    // last piece.
    const std::size_t comma = text.find(',');
    const std::string_view piece = platform::text::trim(text.substr(0, comma));
    if (std::find(kFeedTypes.begin(), kFeedTypes.end(), piece) == kFeedTypes.end()) {
      return std::unexpected(CliError::user("invalid feed type " + platform::text::quoted(piece) +
                                            " \xE2\x80\x94 must be one of: " + feed_type_list()));
    }
    types.emplace_back(piece);
    // Tested after the piece is judged, so "mentions," goes round once more with empty text, and
    // that empty piece is refused.
    if (comma == std::string_view::npos) return types;
    text.remove_prefix(comma + 1);
  }
}

Json feed_filter(std::string_view own_key, const Get& args, const std::optional<std::vector<std::string>>& types) {
  Json filter = Json::object();
  filter["#p"] = Json::array({std::string(own_key)});
  if (types) filter["feed_types"] = *types;
  // The cap applies to a given limit: 500 becomes 50, 7 stays 7, and 0 is sent as 0 rather than
  // replaced by the default.
  filter["limit"] = args.limit ? std::min(*args.limit, kMaxLimit) : kDefaultLimit;
  // The cast keeps the value because the parser bounds "since" at the signed 64-bit maximum; a Get
  // built elsewhere must keep to the same range.
  if (args.since) filter["since"] = static_cast<std::int64_t>(*args.since);
  return filter;
}

// The task holds `client` by reference, so the client must outlive it; `args` is taken by value
// and lives in the coroutine itself.
CommandTask cmd_get_feed(const VornClient& client, Get args, OutputFormat format) {
  std::optional<std::vector<std::string>> types;
  if (args.types) {
    auto parsed = parse_feed_types(*args.types);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    types = std::move(*parsed);
  }
  std::vector<Json> filters;
  filters.push_back(feed_filter(client.public_key_hex(), args, types));
  auto answer = co_await client.query_multi(std::move(filters));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return messages::print_events(*answer, messages::EventOrder::newest_first, format);
}

CommandTask dispatch(FeedCmd cmd, VornClient& client, OutputFormat format) {
  // FeedCmd has one alternative, so std::get cannot miss; a second subcommand would need a branch
  // here.
  co_return co_await cmd_get_feed(client, std::move(std::get<Get>(cmd)), format);
}

}  // namespace vorn::cli::commands::feed
