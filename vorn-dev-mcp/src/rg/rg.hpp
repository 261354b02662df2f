#pragma once
// The rg personality, reached through the rg link of the shim directory.

#include <string>
#include <vector>

namespace vorn::dev_mcp::rg {

// The arguments after the program name; returns the process status.
int run(std::vector<std::string> args);

}  // namespace vorn::dev_mcp::rg
