#pragma once
// The `media` and `upload` command groups: media download; file upload.
// The subcommands are named in the tree; their commands arrive with the group.

#include "vorn-cli/src/commands/pending.hpp"

namespace vorn::cli::commands::upload {

struct MediaCmd {
  pending::Chosen chosen;
};

// `media` with its subcommands; the frame adds the help text.
platform::args::Command media_command();
MatchResult<MediaCmd> media_from_matches(const platform::args::Matches& matches);
CommandTask dispatch_media(MediaCmd cmd, VornClient& client);

struct UploadCmd {
  pending::Chosen chosen;
};

// `upload` with its subcommands; the frame adds the help text.
platform::args::Command command();
MatchResult<UploadCmd> from_matches(const platform::args::Matches& matches);
CommandTask dispatch(UploadCmd cmd, VornClient& client);

}  // namespace vorn::cli::commands::upload
