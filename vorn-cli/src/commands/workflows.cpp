#include "vorn-cli/src/commands/workflows.hpp"

namespace vorn::cli::commands::workflows {

platform::args::Command command() { return pending::group("workflows", {}); }

MatchResult<WorkflowsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return WorkflowsCmd{std::move(*chosen)};
}

CommandTask dispatch(WorkflowsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("workflows", cmd.chosen);
}

}  // namespace vorn::cli::commands::workflows
