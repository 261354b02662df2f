#pragma once
// The "read_file" tool: a window of a text file with line numbers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::read_file {

inline constexpr std::uint64_t kDefaultLimit = 2000;

struct ReadFileParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> workdir;
};

[[nodiscard]] std::expected<ReadFileParams, ParamError> read_params(const ToolCall& call);

[[nodiscard]] std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir, const ReadFileParams& params);

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::read_file
