#pragma once
// The `agents` command group: owner-reviewed agent drafts and archiving.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::agents {

struct AgentsCmd {
  pending::Chosen chosen;
};

// `agents` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<AgentsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(AgentsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::agents
