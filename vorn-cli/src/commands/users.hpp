#pragma once
// The `users` command group: user lookup, profiles and presence.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::users {

struct UsersCmd {
  pending::Chosen chosen;
};

// `users` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<UsersCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(UsersCmd cmd, VornClient& client, OutputFormat format);

}  // namespace vorn::cli::commands::users
