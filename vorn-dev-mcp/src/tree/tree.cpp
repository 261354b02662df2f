#include "vorn-dev-mcp/src/tree/tree.hpp"

#include <cstdio>

namespace vorn::dev_mcp::tree {

int run(std::vector<std::string>) {
  std::fputs("Error: the tree program (tree) is not available in this build\n", stderr);
  return 1;
}

}  // namespace vorn::dev_mcp::tree
