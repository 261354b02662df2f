#pragma once
// The session watcher: the server's supervisor (platform/process), which
// starts the shell tool's commands and, however the server ends, ends
// everything they started and removes the server's shim and session
// directories (the agent's key file is in one). It is this program again
// under the reserved name below.

#include "platform/process/supervisor.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"

namespace vorn::dev_mcp {

// Its name in ps, the prefix of both directories it removes, and what it
// removes first: what a file edit killed before its rename left beside the
// file, which the records beside those directories name.
inline constexpr platform::process::SupervisorRole kSessionWatcher{"vorn-dev-mcp (session watcher)", "vorn-dev-mcp-",
                                                                   &remove_temporaries_recorded_for};

}  // namespace vorn::dev_mcp
