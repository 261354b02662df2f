#pragma once
// The MCP server personality from start to end: logger, working directory,
// shim, session state, handler, then the service on standard input and
// output until the client closes it.

#include <string>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

// Success when the client closed the session after the handshake; the text
// after "Error: " otherwise.
[[nodiscard]] platform::async::awaitable<vorn::Result<void, std::string>> serve_mcp();

}  // namespace vorn::dev_mcp
