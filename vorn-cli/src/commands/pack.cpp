#include "vorn-cli/src/commands/pack.hpp"

namespace vorn::cli::commands::pack {

platform::args::Command command() { return pending::group("pack", {"validate", "inspect"}); }

MatchResult<PackCmd> from_matches(const platform::args::Matches& matches) {
  PackCmd cmd;
  cmd.action = matches.subcommand_name() == "inspect" ? PackCmd::Action::Inspect : PackCmd::Action::Validate;
  return cmd;
}

CommandResult cmd_validate(const std::string& /*dir*/) {
  return pending::not_available("pack", {"validate"});
}

CommandResult cmd_inspect(const std::string& /*dir*/) { return pending::not_available("pack", {"inspect"}); }

}  // namespace vorn::cli::commands::pack
