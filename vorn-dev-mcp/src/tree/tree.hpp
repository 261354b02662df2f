#pragma once
// The tree personality, reached through the tree link of the shim directory.

#include <string>
#include <vector>

namespace vorn::dev_mcp::tree {

// The arguments after the program name; returns the process status.
int run(std::vector<std::string> args);

}  // namespace vorn::dev_mcp::tree
