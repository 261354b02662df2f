#pragma once
// The `workflows` command group: workflows and their runs.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::workflows {

struct WorkflowsCmd {
  pending::Chosen chosen;
};

// `workflows` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<WorkflowsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(WorkflowsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::workflows
