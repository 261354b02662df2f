#pragma once
// The `feed` command group: the activity feed.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::feed {

struct FeedCmd {
  pending::Chosen chosen;
};

// `feed` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<FeedCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(FeedCmd cmd, VornClient& client, OutputFormat format);

}  // namespace vorn::cli::commands::feed
