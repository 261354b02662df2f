#pragma once
// The command listing of the top-level help pages, rendered from the
// command definitions when the program is built (vorn-cli/tools/listing.cpp
// writes its definition), so that a help page need not define every command
// to show it. The programs hand it to use_command_listing (cli.hpp).

#include <string_view>

namespace vorn::cli::listing {

// As help_tree::render gives them for build_command's tree: the first
// level, and every level.
extern const std::string_view kShortTree;
extern const std::string_view kFullTree;

}  // namespace vorn::cli::listing
