#pragma once
// The `dms` command group: direct messages.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::dms {

struct DmsCmd {
  pending::Chosen chosen;
};

// `dms` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<DmsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(DmsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::dms
