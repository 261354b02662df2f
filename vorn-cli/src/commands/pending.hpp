#pragma once
// The one answer for every top-level command that is not built yet. Its row
// in the command table lists what the command shows in the tree, so that
// help pages and parsing stay what they will be; running any of it reports
// that it is not available in this build.
//
// The row's `unbuilt` text is a list of words separated by blanks:
//   "name"    a subcommand without arguments
//   "name/"   a subcommand that itself requires a subcommand (none yet)
//   "--flag"  a flag of the command itself

#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::pending {

platform::args::Command command(const TopCommand& row);

// The record names the chosen path; its handler fails with category Other:
// "vorn <command> <subcommand...> is not available in this build".
MatchResult<Cmd> read(const TopCommand& row, const platform::args::Matches& matches);

// The record of an unbuilt command: the command path below "vorn".
struct Chosen {
  std::string path;  // "messages send", "login"
};

}  // namespace vorn::cli::commands::pending
