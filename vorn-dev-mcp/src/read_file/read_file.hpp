/*
 * Keeps argument decoding apart from the work: read_params builds ReadFileParams from a ToolCall,
 * and run needs just those and a directory, so it can be called without a session.
 */
#pragma once
// The "read_file" tool: a window of a text file with line numbers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::read_file {

inline constexpr std::uint64_t kDefaultLimit = 2000;

struct ReadFileParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  // Unset means kDefaultLimit; 0 is honoured and returns no lines.
  std::optional<std::uint64_t> limit;
  std::optional<std::string> workdir;
};

[[nodiscard]] vorn::Result<ReadFileParams, ParamError> read_params(const ToolCall& call);

[[nodiscard]] vorn::Result<std::string, ToolError> run(const std::filesystem::path& server_workdir,
                                                       const ReadFileParams& params);

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::read_file
