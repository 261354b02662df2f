#pragma once
// The `messages` command group: sending, reading, searching and managing messages.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::messages {

struct MessagesCmd {
  pending::Chosen chosen;
};

// `messages` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<MessagesCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(MessagesCmd cmd, VornClient& client, OutputFormat format);

}  // namespace vorn::cli::commands::messages
