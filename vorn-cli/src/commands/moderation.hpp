#pragma once
// The `moderation` command group: community moderation.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::moderation {

struct ModerationCmd {
  pending::Chosen chosen;
};

// `moderation` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<ModerationCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(ModerationCmd cmd, VornClient& client, OutputFormat format);

}  // namespace vorn::cli::commands::moderation
