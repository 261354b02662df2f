#include "vorn-cli/src/commands/patches.hpp"

namespace vorn::cli::commands::patches {

platform::args::Command command() { return pending::group("patches", {"send", "get", "list", "status"}); }

MatchResult<PatchesCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return PatchesCmd{std::move(*chosen)};
}

CommandTask dispatch(PatchesCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("patches", cmd.chosen);
}

}  // namespace vorn::cli::commands::patches
