#include "vorn-cli/src/commands/repos.hpp"

namespace vorn::cli::commands::repos {

platform::args::Command command() {
  auto cmd = pending::group("repos", {"create", "get", "list", "bind"});
  cmd.subcommand(platform::args::Command("protect").subcommand_required().arg_required_else_help());
  return cmd;
}

MatchResult<ReposCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ReposCmd{std::move(*chosen)};
}

CommandTask dispatch(ReposCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("repos", cmd.chosen);
}

}  // namespace vorn::cli::commands::repos
