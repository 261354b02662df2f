#include "vorn-dev-mcp/src/lib/git_programs.hpp"

#include <cstdio>

namespace vorn::dev_mcp {

// Stand-ins until the git signing program and the credential helper are
// built; they answer the way those programs report a failure.
int run_git_sign_nostr() {
  std::fputs("error: git-sign-nostr is not available in this build\n", stderr);
  return 1;
}

int run_git_credential_nostr() {
  std::fputs("error: git-credential-nostr is not available in this build\n", stderr);
  return 1;
}

}  // namespace vorn::dev_mcp
