#include "vorn-cli/src/commands/mem.hpp"

namespace vorn::cli::commands::mem {

platform::args::Command command() {
  return pending::group("mem", {"ls", "get", "hash", "set", "patch", "rm"});
}

MatchResult<MemCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return MemCmd{std::move(*chosen)};
}

CommandTask dispatch(MemCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("mem", cmd.chosen);
}

}  // namespace vorn::cli::commands::mem
