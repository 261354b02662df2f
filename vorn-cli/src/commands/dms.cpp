#include "vorn-cli/src/commands/dms.hpp"

namespace vorn::cli::commands::dms {

platform::args::Command command() { return pending::group("dms", {"list", "open", "add-member", "hide"}); }

MatchResult<DmsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return DmsCmd{std::move(*chosen)};
}

CommandTask dispatch(DmsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("dms", cmd.chosen);
}

}  // namespace vorn::cli::commands::dms
