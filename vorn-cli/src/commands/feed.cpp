#include "vorn-cli/src/commands/feed.hpp"

namespace vorn::cli::commands::feed {

platform::args::Command command() { return pending::group("feed", {"get"}); }

MatchResult<FeedCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return FeedCmd{std::move(*chosen)};
}

CommandTask dispatch(FeedCmd cmd, VornClient& /*client*/, OutputFormat /*format*/) {
  co_return pending::not_available("feed", cmd.chosen);
}

}  // namespace vorn::cli::commands::feed
