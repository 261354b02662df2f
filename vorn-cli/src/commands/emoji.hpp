#pragma once
// The `emoji` command group: the custom emoji set.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::emoji {

struct EmojiCmd {
  pending::Chosen chosen;
};

// `emoji` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<EmojiCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(EmojiCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::emoji
