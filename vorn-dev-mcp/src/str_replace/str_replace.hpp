#pragma once
// The "str_replace" tool: exact find-and-replace in one file, written
// atomically and answered with a unified diff.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::str_replace {

inline constexpr std::size_t kMaxArgumentBytes = 1048576;
inline constexpr std::size_t kMaxDiffBytes = 65536;

struct StrReplaceParams {
  std::string path;
  std::string old_str;
  std::string new_str;
  bool replace_all = false;
  std::optional<std::string> workdir;
};

[[nodiscard]] vorn::Result<StrReplaceParams, ParamError> read_params(const ToolCall& call);

// The answer text ("Replaced 1 occurrence in <path>.\n\n<diff>"). The
// write's temporary is recorded in `records` (write_file_atomically).
[[nodiscard]] vorn::Result<std::string, ToolError> run(const std::filesystem::path& server_workdir,
                                                       const StrReplaceParams& params,
                                                       const std::filesystem::path& records = {});

// 0.0 to 1.0: the characters a shortest character diff keeps, over the
// larger byte length (both cut to 512 bytes first).
double similarity(std::string_view a, std::string_view b);

// "--- a/<path>\n+++ b/<path>\n" and the hunks, cut before the first hunk
// that would take it past kMaxDiffBytes.
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path);

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::str_replace
