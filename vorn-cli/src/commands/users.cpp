#include "vorn-cli/src/commands/users.hpp"

namespace vorn::cli::commands::users {

platform::args::Command command() {
  return pending::group("users", {"get", "set-profile", "presence", "set-presence", "set-status"});
}

MatchResult<UsersCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return UsersCmd{std::move(*chosen)};
}

CommandTask dispatch(UsersCmd cmd, VornClient& /*client*/, OutputFormat /*format*/) {
  co_return pending::not_available("users", cmd.chosen);
}

}  // namespace vorn::cli::commands::users
