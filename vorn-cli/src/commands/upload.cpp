#include "vorn-cli/src/commands/upload.hpp"

namespace vorn::cli::commands::upload {

platform::args::Command media_command() { return pending::group("media", {"get"}); }

MatchResult<MediaCmd> media_from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return MediaCmd{std::move(*chosen)};
}

CommandTask dispatch_media(MediaCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("media", cmd.chosen);
}

platform::args::Command command() { return pending::group("upload", {"file"}); }

MatchResult<UploadCmd> from_matches(const platform::args::Matches& matches) {
  auto chosen = pending::chosen(matches);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return UploadCmd{std::move(*chosen)};
}

CommandTask dispatch(UploadCmd cmd, VornClient& /*client*/) {
  co_return pending::not_available("upload", cmd.chosen);
}

}  // namespace vorn::cli::commands::upload
