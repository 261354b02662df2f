#include "vorn-dev-mcp/src/todo/todo.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::dev_mcp {

namespace todo {

namespace {

namespace text = platform::text;
using platform::json::Json;

constexpr std::string_view kTodoFields[] = {"todos"};
constexpr std::string_view kItemFields[] = {"text", "done"};

// Refuses control characters, including tab and newline, so an item stays on one line when
// rendered. It also refuses invisible and direction-changing characters such as U+200B and U+202E.
bool invalid_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Limited to non-ASCII so that the ordinary space is allowed, while others such as the no-break
  // space U+00A0 are refused.
  if (c > 0x7F && text::is_white_space(c)) return true;
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

bool has_invalid_char(std::string_view s) {
  while (!s.empty()) {
    const auto d = text::decode_utf8(s);
    if (invalid_char(d.value)) return true;
    // The loop ends only because each decode of a non-empty string moves on by at least one byte.
    s.remove_prefix(d.length);
  }
  return false;
}

std::string numbered(std::string_view pattern_head, std::size_t n, std::string_view tail) {
  return std::string(pattern_head) + std::to_string(n) + std::string(tail);
}

// Success carries an empty string that the caller ignores. Checks run item by item and the first
// failure is returned, so a bad item anywhere is reported before any duplicate.
vorn::Result<std::string, std::string> validate(std::vector<Item>& items) {
  if (items.size() > kMaxItems) return std::unexpected("too many items (max " + std::to_string(kMaxItems) + ")");
  // These views point into items, so the texts must not change while they are in use.
  std::vector<std::string_view> trimmed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t n = i + 1;
    const std::string_view t = text::trim(items[i].text);
    if (t.empty()) return std::unexpected(numbered("item ", n, ": text is empty"));
    // The limit applies to the trimmed text: 200 characters with spaces around them pass.
    if (text::count_chars(t) > kMaxTextChars)
      return std::unexpected(numbered("item ", n, ": text exceeds " + std::to_string(kMaxTextChars) + " characters"));
    // Looks at the untrimmed text, so a trailing newline is refused even though trimming would
    // have removed it.
    if (has_invalid_char(items[i].text))
      return std::unexpected(numbered("item ", n, ": text contains invalid characters"));
    trimmed.push_back(t);
  }
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    for (std::size_t j = i + 1; j < trimmed.size(); ++j) {
      // Compares trimmed texts, so "a" and " a " are duplicates. If items 1 and 3 match, the
      // message names item 3 and points back to item 1. With at most 50 items this is 1225
      // comparisons.
      if (trimmed[i] == trimmed[j])
        return std::unexpected("item " + std::to_string(j + 1) + ": duplicate text (matches item " +
                               std::to_string(i + 1) + ")");
    }
  }
  return std::string();
}

vorn::Result<Item, ParamError> read_item(const Json& value) {
  if (!value.is_object())
    return std::unexpected(ParamError{"invalid type: " + describe_unexpected(value) + ", expected struct Item"});
  static const std::vector<std::string> no_duplicates;
  ArgReader reader(value, no_duplicates, kItemFields);
  // Runs before the reads, so an unknown member is reported ahead of a missing text.
  if (auto ok = reader.deny_unknown(); !ok) return std::unexpected(ok.error());
  Item item;
  reader.read("text", item.text);
  reader.read("done", item.done, false);
  return reader.finish(std::move(item));
}

platform::async::awaitable<ToolAnswer> handle_todo_call(ToolCall& call) {
  auto params = read_params(call);
  if (!params) co_return unreadable_arguments(params.error());
  auto outcome = call.todo.handle_todo(std::move(*params));
  // Arguments that parse but break a list rule are answered as a text result starting with "Error:
  // ", not through unreadable_arguments.
  if (!outcome) co_return CallResult::text("Error: " + outcome.error(), true);
  co_return std::move(*outcome);
}

platform::async::awaitable<ToolAnswer> handle_stop_call(ToolCall& call) {
  if (auto ok = read_hook_params(call); !ok) co_return unreadable_arguments(ok.error());
  co_return call.todo.stop_objection();
}

platform::async::awaitable<ToolAnswer> handle_post_compact_call(ToolCall& call) {
  if (auto ok = read_hook_params(call); !ok) co_return unreadable_arguments(ok.error());
  co_return call.todo.post_compact();
}

// The limits 50 and 200 are repeated here as plain numbers and must change together with kMaxItems
// and kMaxTextChars, which validate uses.
constexpr std::string_view kTodoSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "TodoParams",
  "type": "object",
  "properties": {
    "todos": {
      "description": "Full replacement list (max 50 items). Omit to read.",
      "type": ["array", "null"],
      "items": {"$ref": "#/$defs/Item"},
      "maxItems": 50
    }
  },
  "additionalProperties": false,
  "$defs": {
    "Item": {
      "type": "object",
      "properties": {
        "text": {"type": "string", "minLength": 1, "maxLength": 200},
        "done": {"type": "boolean", "default": false}
      },
      "required": ["text"],
      "additionalProperties": false
    }
  }
})";

constexpr std::string_view kHookSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "HookParams",
  "description": "Empty params struct for the hook tools. Hooks take no arguments but\nthe MCP server framework requires a parameter record for every tool.",
  "type": "object",
  "properties": {},
  "additionalProperties": false
})";

}  // namespace

vorn::Result<TodoParams, ParamError> read_params(const ToolCall& call) {
  ArgReader reader(call, kTodoFields);
  if (auto ok = reader.deny_unknown(); !ok) return std::unexpected(ok.error());
  TodoParams params;
  const Json* todos = reader.member("todos");
  if (todos == nullptr || todos->is_null()) return params;
  if (!todos->is_array())
    return std::unexpected(ParamError{"invalid type: " + describe_unexpected(*todos) + ", expected a sequence"});
  std::vector<Item> items;
  for (const Json& entry : *todos) {
    auto item = read_item(entry);
    // One bad entry refuses the whole call; no part of the list is kept.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  params.todos = std::move(items);
  return params;
}

vorn::Result<void, ParamError> read_hook_params(const ToolCall& call) {
  // With an empty field list, any argument at all counts as unknown.
  ArgReader reader(call, {});
  return reader.deny_unknown();
}

std::string render_items(const std::vector<Item>& items) {
  if (items.empty()) return "(todo list is empty)";
  std::string out;
  bool marked = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += items[i].done ? "[x] " : "[ ] ";
    out += std::to_string(i + 1) + ". " + items[i].text;
    // Only the first open item gets the arrow. With item 1 done and 2 and 3 open, the arrow stands
    // after item 2.
    if (!items[i].done && !marked) {
      out += "  \xE2\x86\x90 next";
      marked = true;
    }
    out += '\n';
  }
  return out;
}

const ToolSpec kTodoTool{
    "todo",
    "Session checklist only for work that must continue across turns or survive context compaction. Do not use "
    "for work you can finish in the current turn. Omit `todos` to read; provide the full {text, done} list to "
    "replace it. Open items let the _Stop hook advise against ending.",
    kTodoSchema, &handle_todo_call};

const ToolSpec kStopTool{
    "_Stop",
    "Returns open todo items if any exist. Used by the agent's _Stop lifecycle hook to advise against ending with "
    "incomplete work.",
    kHookSchema, &handle_stop_call};

const ToolSpec kPostCompactTool{"_PostCompact",
                                "Internal hook. Agent invokes after handoff; returns todo state for re-injection.",
                                kHookSchema, &handle_post_compact_call};

}  // namespace todo

vorn::Result<std::string, std::string> TodoState::handle_todo(todo::TodoParams params) {
  // An unset list is a read: it returns the current rendering and changes nothing.
  if (!params.todos) {
    std::lock_guard guard(lock_);
    return todo::render_items(items_);
  }
  std::vector<todo::Item>& items = *params.todos;
  if (auto ok = todo::validate(items); !ok) return std::unexpected(ok.error());
  // Stores the form that validate compared. The check for removed items below matches texts
  // exactly, so stray spaces would otherwise make a kept item look removed.
  for (todo::Item& item : items) item.text = std::string(platform::text::trim(item.text));

  std::vector<std::string> removed;
  std::string out;
  {
    // The comparison and the swap share one lock, so the warning describes exactly the list that
    // was replaced, even with calls on other threads.
    std::lock_guard guard(lock_);
    for (const todo::Item& old : items_) {
      // Finished items may be dropped without a warning.
      if (old.done) continue;
      bool kept = false;
      for (const todo::Item& now : items)
        if (now.text == old.text) kept = true;
      if (!kept) removed.push_back(old.text);
    }
    items_ = std::move(items);
    out = todo::render_items(items_);
  }
  // The new list is already stored; the warning only informs. It uses copied texts, so it needs no
  // lock.
  if (!removed.empty()) {
    const bool one = removed.size() == 1;
    out += "\n\xE2\x9A\xA0\xEF\xB8\x8F " + std::to_string(removed.size()) + " open item" + (one ? "" : "s") + " " +
           (one ? "was" : "were") + " removed from the list:\n";
    for (const std::string& t : removed) out += "  - \"" + t + "\"\n";
    out += "If accidental, re-add them. If they are complete, prefer marking items done before removing.";
  }
  return out;
}

std::string TodoState::stop_objection() const {
  std::lock_guard guard(lock_);
  for (const todo::Item& item : items_) {
    // One open item is enough to object, and the answer then shows the whole list, finished items
    // included. It calls render_items directly because handle_todo would lock lock_ again, which
    // std::mutex does not allow.
    if (!item.done) return "You have open todo items. Keep working.\n\n" + todo::render_items(items_);
  }
  return {};
}

std::string TodoState::post_compact() const {
  std::lock_guard guard(lock_);
  if (items_.empty()) return {};
  return "# Todo List\n" + todo::render_items(items_);
}

}  // namespace vorn::dev_mcp
