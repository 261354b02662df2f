#include "vorn-cli/src/commands/gifs.hpp"

namespace vorn::cli::commands::gifs {

platform::args::Command command() { return pending::group("gifs", {"search", "share"}); }

MatchResult<GifsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return GifsCmd{std::move(*chosen)};
}

CommandTask dispatch(GifsCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("gifs", cmd.chosen);
}

}  // namespace vorn::cli::commands::gifs
