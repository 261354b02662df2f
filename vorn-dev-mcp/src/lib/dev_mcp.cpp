#include "vorn-dev-mcp/src/lib/dev_mcp.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/read_file/read_file.hpp"
#include "vorn-dev-mcp/src/shell/shell.hpp"
#include "vorn-dev-mcp/src/str_replace/str_replace.hpp"
#include "vorn-dev-mcp/src/todo/todo.hpp"
#include "vorn-dev-mcp/src/view_image/view_image.hpp"

namespace vorn::dev_mcp {

using platform::json::Json;

// The tool catalogue. To add a tool: write its module under
// vorn-dev-mcp/src/<tool> with a handler
// (`awaitable<ToolAnswer> handle(ToolCall&)`, reading its arguments with
// ArgReader), its description and its input-schema literal in one ToolSpec,
// declare that spec in the module's header, and list it here. tools/list
// shows the records sorted by name; the order here is the registration
// order.
std::span<const ToolSpec* const> tool_catalogue() {
  static const ToolSpec* const tools[] = {
      &shell::kTool,    &read_file::kTool, &view_image::kTool,      &str_replace::kTool,
      &todo::kTodoTool, &todo::kStopTool,  &todo::kPostCompactTool,
  };
  return tools;
}

struct DevMcp::Route {
  const ToolSpec* spec;
  Json record;  // name, description, inputSchema
};

DevMcp::DevMcp(std::shared_ptr<SharedState> state, std::unique_ptr<TodoState> todo)
    : state_(std::move(state)), todo_(std::move(todo)) {}

DevMcp::~DevMcp() = default;

vorn::Result<std::unique_ptr<DevMcp>, StartupError> DevMcp::create(std::shared_ptr<SharedState> state) {
  return create(std::move(state), tool_catalogue());
}

vorn::Result<std::unique_ptr<DevMcp>, StartupError> DevMcp::create(std::shared_ptr<SharedState> state,
                                                                   std::span<const ToolSpec* const> tools) {
  std::unique_ptr<DevMcp> server(new DevMcp(std::move(state), std::make_unique<TodoState>()));
  for (const ToolSpec* spec : tools) {
    auto schema = platform::json::parse(spec->input_schema);
    if (!schema || !schema->is_object()) {
      const std::string reason = schema ? "the schema root is not an object" : schema.error().message();
      return std::unexpected(StartupError{"Invalid input schema for `" + std::string(spec->name) + "`: " + reason});
    }
    Json record = Json::object();
    record["name"] = spec->name;
    record["description"] = spec->description;
    record["inputSchema"] = std::move(*schema);
    server->router_.emplace(std::string(spec->name), Route{spec, std::move(record)});
  }
  return server;
}

Json DevMcp::get_info() const {
  Json info = Json::object();
  info["capabilities"] = Json{{"tools", Json::object()}};
  info["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
  info["instructions"] = state_ ? state_->instructions() : std::string();
  return info;
}

Json DevMcp::list_tools() const {
  // The router is a map, so the records come out sorted by name in byte order.
  Json tools = Json::array();
  for (const auto& [name, route] : router_) tools.push_back(route.record);
  return Json{{"tools", std::move(tools)}};
}

bool DevMcp::has_tool(std::string_view name) const { return router_.find(name) != router_.end(); }

vorn::Result<Json, ToolError> to_call_result(ToolAnswer answer) {
  if (auto* error = std::get_if<ToolError>(&answer)) return std::unexpected(std::move(*error));
  CallResult result = std::holds_alternative<std::string>(answer)
                          ? CallResult::text(std::get<std::string>(std::move(answer)))
                          : std::get<CallResult>(std::move(answer));
  Json content = Json::array();
  for (Content& block : result.content) {
    if (auto* t = std::get_if<TextContent>(&block)) {
      content.push_back(Json{{"type", "text"}, {"text", std::move(t->text)}});
    } else {
      auto& image = std::get<ImageContent>(block);
      content.push_back(
          Json{{"type", "image"}, {"data", std::move(image.data)}, {"mimeType", std::move(image.mime_type)}});
    }
  }
  return Json{{"content", std::move(content)}, {"isError", result.is_error}};
}

platform::async::awaitable<vorn::Result<Json, ToolError>> DevMcp::call_tool(
    const Json& params, std::span<const std::string> argument_duplicates, CancelSignal& cancelled) {
  const std::string name = params.value("name", std::string());
  const auto route = router_.find(name);
  if (route == router_.end()) co_return std::unexpected(ToolError{kInvalidParams, "tool not found"});
  static const Json empty = Json::object();
  const auto args = params.find("arguments");
  const Json& arguments = args == params.end() || args->is_null() ? empty : *args;
  ToolCall call{state_, *todo_, arguments, argument_duplicates, cancelled};
  auto outcome = to_call_result(co_await route->second.spec->handler(call));
  if (!outcome)
    platform::log::warn("vorn_dev_mcp::tools", "tool call failed",
                        {{"tool", name}, {"code", outcome.error().code}, {"error", outcome.error().text}});
  co_return outcome;
}

}  // namespace vorn::dev_mcp
