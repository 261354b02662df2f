#pragma once
// The `pr` command group: git pull requests.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::pr {

struct PrCmd {
  pending::Chosen chosen;
};

// `pr` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<PrCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(PrCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::pr
