#include "vorn-cli/src/commands/notes.hpp"

namespace vorn::cli::commands::notes {

platform::args::Command command() { return pending::group("notes", {"set", "get", "ls", "rm"}); }

MatchResult<NotesCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return NotesCmd{std::move(*chosen)};
}

CommandTask dispatch(NotesCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("notes", cmd.chosen);
}

}  // namespace vorn::cli::commands::notes
