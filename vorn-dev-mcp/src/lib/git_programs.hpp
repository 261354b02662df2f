#pragma once
// The two git personalities, reached through their links in the shim
// directory. Each takes the arguments after the program name and returns
// the process status.

#include <string>
#include <vector>

namespace vorn::dev_mcp {

int run_git_sign_nostr(const std::vector<std::string>& args);
int run_git_credential_nostr(const std::vector<std::string>& args);

}  // namespace vorn::dev_mcp
