#pragma once
// The session checklist: "todo" reads or replaces it, "_Stop" objects to
// ending while items are open, "_PostCompact" hands it back after a
// compaction of the agent's context. It lives in memory for one server
// process.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp {

namespace todo {

inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxTextChars = 200;

struct Item {
  std::string text;
  bool done = false;
  bool operator==(const Item&) const = default;
};

struct TodoParams {
  std::optional<std::vector<Item>> todos;  // absent: read the list
};

[[nodiscard]] vorn::Result<TodoParams, ParamError> read_params(const ToolCall& call);
// The hooks take no arguments (and refuse any).
[[nodiscard]] vorn::Result<void, ParamError> read_hook_params(const ToolCall& call);

// "[ ] 1. text  ← next" lines, or "(todo list is empty)".
std::string render_items(const std::vector<Item>& items);

extern const ToolSpec kTodoTool;
extern const ToolSpec kStopTool;
extern const ToolSpec kPostCompactTool;

}  // namespace todo

class TodoState {
 public:
  // The rendering (with a warning when open items were dropped), or the
  // reason the list was refused; a refused call changes nothing.
  [[nodiscard]] vorn::Result<std::string, std::string> handle_todo(todo::TodoParams params);
  std::string stop_objection() const;
  std::string post_compact() const;

 private:
  mutable std::mutex lock_;
  std::vector<todo::Item> items_;
};

}  // namespace vorn::dev_mcp
