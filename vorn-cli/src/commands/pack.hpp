#pragma once
// The `pack` command group: persona-pack checks that run locally, without a
// key, a relay or the network. The commands arrive with the persona packs.

#include <string>

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::pack {

struct PackCmd {
  enum class Action { Validate, Inspect };
  Action action = Action::Validate;
  std::string dir;  // the pack directory
};

// `pack` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<PackCmd> from_matches(const platform::args::Matches& matches);

CommandResult cmd_validate(const std::string& dir);
CommandResult cmd_inspect(const std::string& dir);

}  // namespace vorn::cli::commands::pack
