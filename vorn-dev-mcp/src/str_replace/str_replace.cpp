#include "vorn-dev-mcp/src/str_replace/str_replace.hpp"

namespace vorn::dev_mcp::str_replace {

namespace {

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "StrReplaceParams",
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "old_str": {"type": "string"},
    "new_str": {"type": "string"},
    "replace_all": {
      "description": "When true, replace ALL occurrences of old_str instead of requiring\nexactly one match.",
      "type": "boolean",
      "default": false
    },
    "workdir": {"type": ["string", "null"], "default": null}
  },
  "required": ["path", "old_str", "new_str"]
})";

platform::async::awaitable<ToolAnswer> handle(ToolCall&) {
  co_return CallResult::text("str_replace is not available in this build", true);
}

}  // namespace

const ToolSpec kTool{
    "str_replace",
    "Atomic find-and-replace in a file. old_str must occur exactly once unless replace_all is true, in which case "
    "all occurrences are replaced. Returns a unified diff. Path resolved relative to workdir (defaults to server "
    "cwd). Prefer over sed/awk.",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::str_replace
