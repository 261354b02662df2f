#pragma once
// The MCP server personality from start to end: logger, working directory,
// shim, session state, handler, then the service on standard input and
// output until the client closes it.

#include <expected>
#include <string>

#include "platform/async/asio.hpp"

namespace vorn::dev_mcp {

// Success when the client closed the session after the handshake; the text
// after "Error: " otherwise.
[[nodiscard]] platform::async::awaitable<std::expected<void, std::string>> serve_mcp();

}  // namespace vorn::dev_mcp
