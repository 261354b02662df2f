#pragma once
// `agent` (self-service provisioning) and `onboard` (guided onboarding).
// Both run without a key or relay client and get the relay base URL. The
// commands arrive with the onboarding commands.

#include <string>

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::agent {

struct AgentAddArgs {};

// The only subcommand of `agent` is `add`.
struct AgentCmd {
  AgentAddArgs add;
};

struct OnboardArgs {};

// `agent` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<AgentCmd> from_matches(const platform::args::Matches& matches);
// The `onboard` leaf command with its arguments.
platform::args::Command onboard_command();
MatchResult<OnboardArgs> onboard_from_matches(const platform::args::Matches& matches);

CommandTask cmd_add(AgentAddArgs args, std::string relay_base_url);
CommandTask cmd_onboard(OnboardArgs args, std::string relay_base_url);

}  // namespace vorn::cli::commands::agent
