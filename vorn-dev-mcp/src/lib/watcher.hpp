#pragma once
// The session watcher: the server's supervisor (platform/process), which
// starts the shell tool's commands and, however the server ends, ends
// everything they started and removes the server's shim and session
// directories (the agent's key file is in one). It is this program again
// under the reserved name below.

#include "platform/process/supervisor.hpp"

namespace vorn::dev_mcp {

// Its name in ps, and the prefix of both directories it removes.
inline constexpr platform::process::SupervisorRole kSessionWatcher{"vorn-dev-mcp (session watcher)", "vorn-dev-mcp-"};

}  // namespace vorn::dev_mcp
