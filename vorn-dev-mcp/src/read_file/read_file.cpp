/*
 * Serves a numbered window of a text file as one string. handle decodes the call with read_params,
 * passes the parameters and the session's working directory to run, and hands back either the text
 * or the error. run reads and splits the whole file before it cuts out the window, so the total in
 * the header is exact whatever the offset and limit.
 */
#include "vorn-dev-mcp/src/read_file/read_file.hpp"

#include <algorithm>
#include <vector>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/read_file/paths.hpp"

namespace vorn::dev_mcp::read_file {

namespace {

// The same four names appear in the schema's properties and in read_params; a new parameter has to
// be added in all three places.
constexpr std::string_view kFields[] = {"path", "offset", "limit", "workdir"};

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "ReadFileParams",
  "type": "object",
  "properties": {
    "path": {
      "description": "File path (absolute or relative to workdir).",
      "type": "string"
    },
    "offset": {
      "description": "0-based line offset to start reading from. Defaults to 0.",
      "type": ["integer", "null"],
      "minimum": 0,
      "default": null
    },
    "limit": {
      "description": "Maximum number of lines to return. Defaults to 2000.",
      "type": ["integer", "null"],
      "minimum": 0,
      "default": null
    },
    "workdir": {
      "description": "Workspace root for relative path resolution. Defaults to server cwd.",
      "type": ["string", "null"],
      "default": null
    }
  },
  "required": ["path"]
})";

platform::async::awaitable<ToolAnswer> handle(ToolCall& call) {
  auto params = read_params(call);
  if (!params) co_return unreadable_arguments(params.error());
  auto text = run(call.state->working_directory(), *params);
  if (!text) co_return text.error();
  co_return std::move(*text);
}

}  // namespace

vorn::Result<ReadFileParams, ParamError> read_params(const ToolCall& call) {
  ArgReader reader(call, kFields);
  ReadFileParams p;
  reader.read("path", p.path);
  reader.read("offset", p.offset);
  reader.read("limit", p.limit);
  reader.read("workdir", p.workdir);
  return reader.finish(std::move(p));
}

vorn::Result<std::string, ToolError> run(const std::filesystem::path& server_workdir, const ReadFileParams& params) {
  auto file = read_text_file(server_workdir, params.path, params.workdir);
  if (!file) return std::unexpected(file.error());
  const std::vector<std::string_view> lines = split_lines(file->text);
  const std::uint64_t total = lines.size();
  if (total == 0) return params.path + " is empty (0 lines)";
  const std::uint64_t offset = params.offset.value_or(0);
  // Clamped so that total - start below cannot wrap round when the offset lies past the end.
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t count = std::min(params.limit.value_or(kDefaultLimit), total - start);
  if (count == 0) return params.path + " (no lines in range, file has " + std::to_string(total) + " lines)";

  // A non-zero count means offset was below total, so offset equals start and the sums cannot
  // overflow. With offset 1 and limit 1 on three lines this gives "2-2 of 3", and the closing note
  // offers offset=2.
  const std::string range =
      std::to_string(offset + 1) + "-" + std::to_string(offset + count) + " of " + std::to_string(total);
  std::string out = params.path + " (lines " + range + ")\n";
  for (std::uint64_t i = start; i < start + count; ++i) {
    // Printed numbers are 1-based while offset is 0-based, so the last number printed is also the
    // offset of the next line.
    out += std::to_string(i + 1);
    out += ':';
    out += lines[i];
    out += '\n';
  }
  if (offset + count < total)
    out += "[showing lines " + range + "; use offset=" + std::to_string(offset + count) + " to continue]\n";
  return out;
}

const ToolSpec kTool{
    "read_file",
    "Read a text file and return its contents with line numbers. Returns lines in `{number}:{content}` format. Use "
    "`offset` (0-based) and `limit` (default 2000) to window into large files. Path resolved relative to workdir "
    "(defaults to server cwd). Prefer over cat/head/tail.",
    kSchema, &handle};

}  // namespace vorn::dev_mcp::read_file
