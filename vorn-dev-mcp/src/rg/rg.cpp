#include "vorn-dev-mcp/src/rg/rg.hpp"

#include <cstdio>

namespace vorn::dev_mcp::rg {

int run(std::vector<std::string>) {
  std::fputs("Error: the search program (rg) is not available in this build\n", stderr);
  return 1;
}

}  // namespace vorn::dev_mcp::rg
