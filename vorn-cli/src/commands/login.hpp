#pragma once
// `login`: signing in to the identity service. Runs without a key or relay
// client. The command arrives with the onboarding commands.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::login {

struct LoginCmd {
  bool no_wait = false;
};

// The `login` leaf command with its arguments; the frame adds the help text.
platform::args::Command command();
MatchResult<LoginCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(LoginCmd cmd);

}  // namespace vorn::cli::commands::login
