#include "vorn-dev-mcp/src/view_image/view_image.hpp"

namespace vorn::dev_mcp::view_image {

namespace {

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ViewImageParams",
  "type": "object",
  "properties": {
    "source": {
      "description": "Image source: an absolute or workspace-relative file path,\nan `http://` / `https://` URL, or a `data:image/<type>;base64,...` URL.",
      "type": "string"
    },
    "max_dim": {
      "description": "Optional longest-edge cap in pixels. Clamped to [64, 2048].\nDefaults to 1568, which fits Anthropic's recommended budget and\nOpenAI's high-detail tile size.",
      "type": ["integer", "null"],
      "minimum": 0,
      "maximum": 4294967295,
      "default": null
    },
    "workdir": {
      "description": "Workspace root for relative path resolution. Ignored for URL sources.\nDefaults to the server's cwd.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "required": ["source"]
})";

platform::async::awaitable<ToolAnswer> handle(ToolCall&) {
  co_return CallResult::text("view_image is not available in this build", true);
}

}  // namespace

const ToolSpec kTool{
    "view_image",
    "Load an image from a file path, http(s) URL, or data: URL and return it as an MCP image content block that "
    "multimodal LLMs (Anthropic, OpenAI-compatible, etc.) can see. Resizes to a longest-edge of 1568px by default "
    "(override with `max_dim`, range 64..=2048). Pass-through for already-small PNG/JPEG; transcodes oversize input "
    "to PNG (if alpha) or JPEG q85. Animated GIF/WebP rejected \xE2\x80\x94 provide a still frame. Hard cap 20 MiB "
    "source, ~4 MiB on the wire. Relative paths resolve under `workdir` (defaults to server cwd) and may not escape "
    "it.",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::view_image
