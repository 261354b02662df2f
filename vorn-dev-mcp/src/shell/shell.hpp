#pragma once
// The "shell" tool: one command string per call in the session's shell, in
// a process group of its own, with capped output and artifacts.

#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::shell {

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::shell
