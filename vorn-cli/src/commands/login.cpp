#include "vorn-cli/src/commands/login.hpp"

namespace vorn::cli::commands::login {

platform::args::Command command() {
  return platform::args::Command("login").arg(platform::args::Arg("no_wait").long_name("no-wait").flag());
}

MatchResult<LoginCmd> from_matches(const platform::args::Matches& matches) {
  return LoginCmd{matches.flag("no_wait")};
}

CommandTask dispatch(LoginCmd /*cmd*/) { co_return pending::not_available("login", {}); }

}  // namespace vorn::cli::commands::login
