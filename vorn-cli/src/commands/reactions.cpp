#include "vorn-cli/src/commands/reactions.hpp"

namespace vorn::cli::commands::reactions {

platform::args::Command command() { return pending::group("reactions", {"add", "remove", "get"}); }

MatchResult<ReactionsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ReactionsCmd{std::move(*chosen)};
}

CommandTask dispatch(ReactionsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("reactions", cmd.chosen);
}

}  // namespace vorn::cli::commands::reactions
