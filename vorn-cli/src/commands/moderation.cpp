#include "vorn-cli/src/commands/moderation.hpp"

namespace vorn::cli::commands::moderation {

platform::args::Command command() { return pending::group("moderation", {}); }

MatchResult<ModerationCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ModerationCmd{std::move(*chosen)};
}

CommandTask dispatch(ModerationCmd cmd, VornClient& /*client*/, OutputFormat /*format*/) {
  co_return pending::not_available("moderation", cmd.chosen);
}

}  // namespace vorn::cli::commands::moderation
