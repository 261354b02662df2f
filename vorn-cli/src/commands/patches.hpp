#pragma once
// The `patches` command group: git patches.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::patches {

struct PatchesCmd {
  pending::Chosen chosen;
};

// `patches` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<PatchesCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(PatchesCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::patches
