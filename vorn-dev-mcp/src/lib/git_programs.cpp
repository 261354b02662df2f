#include "vorn-dev-mcp/src/lib/git_programs.hpp"

#include <cstdio>

#include "git-sign-nostr/sign.hpp"

namespace vorn::dev_mcp {

int run_git_sign_nostr(const std::vector<std::string>& args) { return git_sign::run(args); }

// Stand-in until the credential helper is built; it answers the way that
// program reports a failure.
int run_git_credential_nostr(const std::vector<std::string>&) {
  std::fputs("error: git-credential-nostr is not available in this build\n", stderr);
  return 1;
}

}  // namespace vorn::dev_mcp
