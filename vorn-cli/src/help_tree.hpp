#pragma once
// The command tree text of the top-level help page: one line per command,
// indented by depth, with aliases and help text in an aligned, word-wrapped
// column. Works on any command definition.

#include <cstddef>
#include <limits>
#include <string>

namespace vorn::platform::args {
class Command;
}

namespace vorn::cli::help_tree {

inline constexpr std::size_t kNoDepthLimit = std::numeric_limits<std::size_t>::max();

// The subcommands of `cmd` down to `max_depth` levels (1: its own
// subcommands only), without a final line feed.
std::string render(const platform::args::Command& cmd, std::size_t max_depth);

// Appends the lines of the subcommands of `cmd` at `depth`, each followed by
// its own subtree.
void write_level(std::string& out, const platform::args::Command& cmd, std::size_t depth, std::size_t max_depth);

}  // namespace vorn::cli::help_tree
