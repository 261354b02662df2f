#include "vorn-cli/src/commands/agent.hpp"

namespace vorn::cli::commands::agent {

platform::args::Command command() { return pending::group("agent", {"add"}); }

MatchResult<AgentCmd> from_matches(const platform::args::Matches& /*matches*/) { return AgentCmd{}; }

platform::args::Command onboard_command() { return platform::args::Command("onboard"); }

MatchResult<OnboardArgs> onboard_from_matches(const platform::args::Matches& /*matches*/) {
  return OnboardArgs{};
}

CommandTask cmd_add(AgentAddArgs /*args*/, std::string /*relay_base_url*/) {
  co_return pending::not_available("agent", {"add"});
}

CommandTask cmd_onboard(OnboardArgs /*args*/, std::string /*relay_base_url*/) {
  co_return pending::not_available("onboard", {});
}

}  // namespace vorn::cli::commands::agent
