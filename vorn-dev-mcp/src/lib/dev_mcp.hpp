#pragma once
// DevMcp, the server handler: server information, the tool catalogue and the
// routing of a tool call to its tool.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/mcp_server.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp {

inline constexpr std::string_view kServerName = "vorn-dev-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Every tool, in registration order.
std::span<const ToolSpec* const> tool_catalogue();

struct StartupError {
  std::string text;
  const std::string& message() const { return text; }
};

class DevMcp final : public mcp::ServerHandler {
 public:
  // Checks and caches every tool's input schema; a schema that is not a JSON
  // object stops start-up.
  [[nodiscard]] static vorn::Result<std::unique_ptr<DevMcp>, StartupError> create(std::shared_ptr<SharedState> state);
  [[nodiscard]] static vorn::Result<std::unique_ptr<DevMcp>, StartupError> create(
      std::shared_ptr<SharedState> state, std::span<const ToolSpec* const> tools);
  ~DevMcp() override;

  platform::json::Json get_info() const override;
  platform::json::Json list_tools() const override;
  bool has_tool(std::string_view name) const override;
  [[nodiscard]] platform::async::awaitable<vorn::Result<platform::json::Json, ToolError>> call_tool(
      const platform::json::Json& params, std::span<const std::string> argument_duplicates,
      CancelSignal& cancelled) override;

  TodoState& todo() { return *todo_; }

 private:
  struct Route;
  DevMcp(std::shared_ptr<SharedState> state, std::unique_ptr<TodoState> todo);

  std::shared_ptr<SharedState> state_;
  std::unique_ptr<TodoState> todo_;
  std::map<std::string, Route, std::less<>> router_;
};

// A tool's answer as the "tools/call" result object, or its protocol error.
[[nodiscard]] vorn::Result<platform::json::Json, ToolError> to_call_result(ToolAnswer answer);

}  // namespace vorn::dev_mcp
