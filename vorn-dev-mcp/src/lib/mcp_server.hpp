#pragma once
// The MCP server side of the protocol over a pair of file descriptors: one
// JSON-RPC 2.0 message per line in each direction, the handshake with
// version negotiation, one task per request (answers leave in the order the
// handlers finish), cancellation by "notifications/cancelled", the default
// answers for what the server does not offer, and a bounded drain of the
// requests still running when the input ends.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::mcp {

// Versions answered as requested; any other request gets the default.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                         "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

// The version the server answers a client's request with.
std::string negotiate_version(std::string_view requested);

// What the program supplies; the framework does the rest.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // The "initialize" result without "protocolVersion": capabilities,
  // serverInfo, instructions.
  virtual platform::json::Json get_info() const = 0;
  // The "tools/list" result: {"tools": [...]}.
  virtual platform::json::Json list_tools() const = 0;
  virtual bool has_tool(std::string_view name) const = 0;
  // One "tools/call" whose tool exists and that asked for no task: the
  // result object, or a JSON-RPC error.
  [[nodiscard]] virtual platform::async::awaitable<vorn::Result<platform::json::Json, ToolError>> call_tool(
      const platform::json::Json& params, std::span<const std::string> argument_duplicates,
      CancelSignal& cancelled) = 0;
};

struct ServeOptions {
  ServeOptions() = default;
  // How long the requests still running get to answer after the input ends.
  std::chrono::milliseconds drain{5000};
  // Longer input lines are answered as unreadable and skipped, without
  // being kept: no tool call needs more (str_replace's two arguments of at
  // most 1 MiB each are 12 MiB of JSON text at the worst escaping).
  std::size_t max_line = 16u << 20;
};

struct ServeError {
  std::string text;
  const std::string& message() const { return text; }
};

// Runs the handshake and then the service loop until the input ends. A
// failed handshake or a failed write of an answer is an error; the end of
// the input after the handshake is success. Requests still running after
// the drain are left to whoever owns the executor (their frames go when it
// is destroyed).
[[nodiscard]] platform::async::awaitable<vorn::Result<void, ServeError>> serve(int input_fd, int output_fd,
                                                                               ServerHandler& handler,
                                                                               ServeOptions options);

}  // namespace vorn::dev_mcp::mcp
