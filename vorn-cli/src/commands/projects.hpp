#pragma once
// The `projects` command group: multi-repo projects.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::projects {

struct ProjectsCmd {
  pending::Chosen chosen;
};

// `projects` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<ProjectsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(ProjectsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::projects
