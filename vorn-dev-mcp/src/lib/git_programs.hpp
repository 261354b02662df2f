#pragma once
// The two git personalities, reached through their links in the shim
// directory. Each reads the process arguments itself and returns the
// process status.

namespace vorn::dev_mcp {

int run_git_sign_nostr();
int run_git_credential_nostr();

}  // namespace vorn::dev_mcp
