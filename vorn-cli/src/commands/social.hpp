#pragma once
// The `social` command group: notes and the social graph.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::social {

struct SocialCmd {
  pending::Chosen chosen;
};

// `social` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<SocialCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(SocialCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::social
