#pragma once
// Groups whose subcommands are named in the command tree before their
// commands are built: the subcommand is recorded by name, and running it
// reports that it is not available in this build.

#include <initializer_list>
#include <string>
#include <string_view>

#include "vorn-cli/src/lib/group.hpp"

namespace vorn::cli::commands::pending {

// A record of the chosen subcommand path below the group ("send",
// "protect").
struct Chosen {
  std::string path;
};

// The command `name` with the given subcommands, each without arguments.
platform::args::Command group(std::string name, std::initializer_list<std::string_view> subcommands);

MatchResult<Chosen> chosen(const platform::args::Matches& group_matches);

// Category Other: "vorn <group> <path> is not available in this build".
CommandResult not_available(std::string_view group, const Chosen& chosen);
CommandTask not_available_task(std::string group, Chosen chosen);

}  // namespace vorn::cli::commands::pending
