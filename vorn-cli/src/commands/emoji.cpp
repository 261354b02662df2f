#include "vorn-cli/src/commands/emoji.hpp"

namespace vorn::cli::commands::emoji {

platform::args::Command command() {
  return pending::group("emoji", {"list", "set", "rm", "export", "import"});
}

MatchResult<EmojiCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return EmojiCmd{std::move(*chosen)};
}

CommandTask dispatch(EmojiCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("emoji", cmd.chosen);
}

}  // namespace vorn::cli::commands::emoji
