#pragma once
// The `reactions` command group: emoji reactions.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::reactions {

struct ReactionsCmd {
  pending::Chosen chosen;
};

// `reactions` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<ReactionsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(ReactionsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::reactions
