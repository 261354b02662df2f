#pragma once
// The "view_image" tool: one still image from a file, an http(s) URL or a
// data: URL, scaled into the size budget and returned as an image block.

#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::view_image {

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::view_image
