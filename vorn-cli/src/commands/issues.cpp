#include "vorn-cli/src/commands/issues.hpp"

namespace vorn::cli::commands::issues {

platform::args::Command command() {
  return pending::group("issues", {"create", "get", "list", "status", "assign", "unassign"});
}

MatchResult<IssuesCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return IssuesCmd{std::move(*chosen)};
}

CommandTask dispatch(IssuesCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("issues", cmd.chosen);
}

}  // namespace vorn::cli::commands::issues
