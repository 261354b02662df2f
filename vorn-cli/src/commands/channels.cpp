#include "vorn-cli/src/commands/channels.hpp"

namespace vorn::cli::commands::channels {

platform::args::Command command() {
  return pending::group("channels", {"list", "get", "search", "create", "update", "topic", "purpose", "join",
                                     "leave", "archive", "unarchive", "delete", "members", "add-member",
                                     "remove-member", "set-add-policy"});
}

MatchResult<ChannelsCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return ChannelsCmd{std::move(*chosen)};
}

CommandTask dispatch(ChannelsCmd cmd, VornClient& /*client*/, OutputFormat /*format*/) {
  co_return pending::not_available("channels", cmd.chosen);
}

platform::args::Command canvas_command() { return pending::group("canvas", {"get", "set"}); }

MatchResult<CanvasCmd> canvas_from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return CanvasCmd{std::move(*chosen)};
}

CommandTask dispatch_canvas(CanvasCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("canvas", cmd.chosen);
}

}  // namespace vorn::cli::commands::channels
