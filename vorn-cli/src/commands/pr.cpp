#include "vorn-cli/src/commands/pr.hpp"

namespace vorn::cli::commands::pr {

platform::args::Command command() {
  return pending::group("pr", {"open", "update", "get", "list", "status"});
}

MatchResult<PrCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return PrCmd{std::move(*chosen)};
}

CommandTask dispatch(PrCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("pr", cmd.chosen);
}

}  // namespace vorn::cli::commands::pr
