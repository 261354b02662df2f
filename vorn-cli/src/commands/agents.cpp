#include "vorn-cli/src/commands/agents.hpp"

namespace vorn::cli::commands::agents {

platform::args::Command command() {
  return pending::group("agents", {"draft-create", "draft-update", "archive", "unarchive", "archived"});
}

MatchResult<AgentsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return AgentsCmd{std::move(*chosen)};
}

CommandTask dispatch(AgentsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("agents", cmd.chosen);
}

}  // namespace vorn::cli::commands::agents
