#pragma once
// The `feed` group: the caller's recent activity (mentions, actions needed,
// own and agent activity) as the relay selects it, newest first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::feed {

struct Get {
  std::optional<std::uint64_t> since;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> types;
};
using FeedCmd = std::variant<Get>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<FeedCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(FeedCmd cmd, VornClient& client, OutputFormat format);

[[nodiscard]] CommandTask cmd_get_feed(const VornClient& client, Get args, OutputFormat format);

// The feed types a --types text asks for: split at every comma, each piece
// trimmed, in order, repeats kept; the first piece that is no feed type
// (an empty one included) is a user error naming it.
[[nodiscard]] Result<std::vector<std::string>> parse_feed_types(std::string_view text);

// The one filter sent: "#p" the caller, "feed_types" when asked, "limit"
// (20 by default, at most 50) and "since" when given.
platform::json::Json feed_filter(std::string_view own_key, const Get& args,
                                 const std::optional<std::vector<std::string>>& types);

}  // namespace vorn::cli::commands::feed
