#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::pending {

platform::args::Command group(std::string name, std::initializer_list<std::string_view> subcommands) {
  platform::args::Command cmd(std::move(name));
  for (const std::string_view sub : subcommands) cmd.subcommand(platform::args::Command(std::string(sub)));
  return cmd;
}

MatchResult<Chosen> chosen(const platform::args::Matches& group_matches) {
  const auto path = group_matches.command_path();
  Chosen out;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!out.path.empty()) out.path += ' ';
    out.path += path[i];
  }
  return out;
}

CommandResult not_available(std::string_view group, const Chosen& chosen) {
  std::string what = "vorn ";
  what += group;
  if (!chosen.path.empty()) {
    what += ' ';
    what += chosen.path;
  }
  return std::unexpected(CliError::other(what + " is not available in this build"));
}

CommandTask not_available_task(std::string group, Chosen chosen) { co_return not_available(group, chosen); }

}  // namespace vorn::cli::commands::pending
