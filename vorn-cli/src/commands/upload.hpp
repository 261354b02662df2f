#pragma once
// The `media` and `upload` groups: one blob of the relay's media store
// downloaded to a file or stdout, and one local file stored there. The
// requests and their authorisation belong to the relay client.

#include <optional>
#include <string>
#include <variant>

#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::upload {

struct Get {
  std::string input;
  std::optional<std::string> output;
};
using MediaCmd = std::variant<Get>;

struct File {
  std::string file;
};
using UploadCmd = std::variant<File>;

platform::args::Command media_command();
[[nodiscard]] MatchResult<MediaCmd> media_from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch_media(MediaCmd cmd, VornClient& client);

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<UploadCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(UploadCmd cmd, VornClient& client);

// The downloaded bytes, unchanged: into `output` (created or replaced)
// unless it is absent or "-", else onto stdout.
[[nodiscard]] Result<void> write_media(const std::optional<std::string>& output, std::string_view bytes);

}  // namespace vorn::cli::commands::upload
