#pragma once
// The "str_replace" tool: exact find-and-replace in one file, answered with
// a unified diff.

#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::str_replace {

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::str_replace
