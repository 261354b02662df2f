#include "vorn-dev-mcp/src/shell/shell.hpp"

namespace vorn::dev_mcp::shell {

namespace {

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ShellParams",
  "type": "object",
  "properties": {
    "command": {"type": "string"},
    "workdir": {"type": ["string", "null"], "default": null},
    "timeout_ms": {
      "description": "Defaults to 120000 ms (2 min) if omitted; capped at 1,200,000 ms (20 min).\nFor long-running commands (git push with hooks, cargo build, test suites), use 300000+.",
      "type": ["integer", "null"],
      "minimum": 0,
      "default": null
    }
  },
  "required": ["command"]
})";

platform::async::awaitable<ToolAnswer> handle(ToolCall&) {
  co_return CallResult::text("shell is not available in this build", true);
}

}  // namespace

const ToolSpec kTool{
    "shell",
    "Run a shell command (bash by default; set `VORN_SHELL` to use cmd, PowerShell, or another shell). Ephemeral "
    "process per call. Output tail-truncated to ~8KB for the LLM; full output (first 10MB) saved to artifact file. "
    "timeout_ms defaults to 120000 (2 min) if omitted; capped at 1,200,000 (20 min). For long-running commands (git "
    "push with hooks, cargo build, test suites), use 300000+. On PATH: rg (prefer over grep; flags: -n -i -l -g "
    "<glob> -C <n> --files), tree (flags: -d <depth>; shows line counts), and vorn (Vorn relay CLI \xE2\x80\x94 run "
    "vorn --help for commands).",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::shell
