// vorn-dev-mcp: one program, several personalities chosen by its name.

#include <cstdio>

#include "vorn-cli/src/lib/cli.hpp"
#include "vorn-cli/src/lib/listing.hpp"
#include "vorn-dev-mcp/src/multicall.hpp"

int main(int argc, char** argv) {
  // The command listing was rendered when the program was built.
  vorn::cli::use_command_listing(vorn::cli::listing::kShortTree, vorn::cli::listing::kFullTree);
  const auto result = vorn::dev_mcp::run(argc, argv);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
