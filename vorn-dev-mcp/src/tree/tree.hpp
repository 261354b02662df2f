#pragma once
// The tree personality, reached through the tree link of the shim
// directory: a compact outline of a directory with the line count of every
// file and the total of every directory, honouring the project's ignore
// files.

#include <string>
#include <string_view>
#include <vector>

#include "vorn-dev-mcp/src/lib/program_output.hpp"

namespace vorn::dev_mcp::tree {

inline constexpr std::size_t kMaxDepth = 50;
inline constexpr std::size_t kMaxEntryLines = 1999;
inline constexpr std::size_t kMaxOutputBytes = 51200;
inline constexpr std::uint64_t kMaxCountedFile = 10485760;

// The arguments after the program name; returns the process status.
int run(std::vector<std::string> args);

// 0, or 2 for a usage error or a root that is not a directory.
int outline(const std::vector<std::string>& args, ProgramOutput& output);

}  // namespace vorn::dev_mcp::tree
