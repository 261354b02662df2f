#pragma once
// The `repos` command group: git repository announcements, discovery and
// protection rules. The subcommands are named in the tree; their commands
// arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::repos {

struct ReposCmd {
  pending::Chosen chosen;
};

// `repos` with its subcommands (`protect` has subcommands of its own); the
// frame adds the help text.
platform::args::Command command();
MatchResult<ReposCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(ReposCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::repos
