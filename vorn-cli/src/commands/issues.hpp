#pragma once
// The `issues` command group: git issues and their assignment.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::issues {

struct IssuesCmd {
  pending::Chosen chosen;
};

// `issues` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<IssuesCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(IssuesCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::issues
