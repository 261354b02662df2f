#include "vorn-cli/src/commands/messages.hpp"

namespace vorn::cli::commands::messages {

platform::args::Command command() {
  return pending::group("messages",
                        {"send", "send-diff", "edit", "delete", "get", "thread", "search", "vote"});
}

MatchResult<MessagesCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return MessagesCmd{std::move(*chosen)};
}

CommandTask dispatch(MessagesCmd cmd, VornClient& /*client*/, OutputFormat /*format*/) {
  co_return pending::not_available("messages", cmd.chosen);
}

}  // namespace vorn::cli::commands::messages
