/*
 * Forwards each personality's arguments unchanged to the library that implements it and hands back
 * that library's result as status.
 */
#include "vorn-dev-mcp/src/lib/git_programs.hpp"

#include "git-credential-nostr/src/lib/credential.hpp"
#include "git-sign-nostr/sign.hpp"

namespace vorn::dev_mcp {

int run_git_sign_nostr(const std::vector<std::string>& args) { return git_sign::run(args); }

int run_git_credential_nostr(const std::vector<std::string>& args) { return git_credential::run(args); }

}  // namespace vorn::dev_mcp
