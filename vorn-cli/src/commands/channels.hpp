#pragma once
// The `channels` and `canvas` command groups: channel creation, configuration and membership; channel canvas
// documents. The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::channels {

struct ChannelsCmd {
  pending::Chosen chosen;
};

// `channels` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<ChannelsCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(ChannelsCmd cmd, VornClient& client, OutputFormat format);

struct CanvasCmd {
  pending::Chosen chosen;
};

// `canvas` with its subcommands; the frame adds the help text.
platform::args::Command canvas_command();
MatchResult<CanvasCmd> canvas_from_matches(const platform::args::Matches& matches);
CommandTask dispatch_canvas(CanvasCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::channels
