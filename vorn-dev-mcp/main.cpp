// vorn-dev-mcp: one program, several personalities chosen by its name.

#include <cstdio>

#include "vorn-dev-mcp/src/multicall.hpp"

int main(int argc, char** argv) {
  const auto result = vorn::dev_mcp::run(argc, argv);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
