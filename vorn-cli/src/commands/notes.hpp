#pragma once
// The `notes` command group: long-form notes.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::notes {

struct NotesCmd {
  pending::Chosen chosen;
};

// `notes` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<NotesCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(NotesCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::notes
