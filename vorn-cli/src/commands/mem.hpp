#pragma once
// The `mem` command group: agent memory records.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::mem {

struct MemCmd {
  pending::Chosen chosen;
};

// `mem` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<MemCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(MemCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::mem
