#include "vorn-cli/src/commands/social.hpp"

namespace vorn::cli::commands::social {

platform::args::Command command() {
  return pending::group("social",
                        {"publish", "set-contacts", "event", "notes", "contacts", "set-list", "list"});
}

MatchResult<SocialCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return SocialCmd{std::move(*chosen)};
}

CommandTask dispatch(SocialCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("social", cmd.chosen);
}

}  // namespace vorn::cli::commands::social
