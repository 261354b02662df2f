#include "vorn-cli/src/commands/projects.hpp"

namespace vorn::cli::commands::projects {

platform::args::Command command() {
  return pending::group(
      "projects", {"create", "get", "list", "add-repo", "add-channel", "remove-repo", "update", "delete"});
}

MatchResult<ProjectsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ProjectsCmd{std::move(*chosen)};
}

CommandTask dispatch(ProjectsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("projects", cmd.chosen);
}

}  // namespace vorn::cli::commands::projects
