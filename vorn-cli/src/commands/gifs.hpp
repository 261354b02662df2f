#pragma once
// The `gifs` command group: GIF search and sharing.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::gifs {

struct GifsCmd {
  pending::Chosen chosen;
};

// `gifs` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<GifsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(GifsCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::gifs
