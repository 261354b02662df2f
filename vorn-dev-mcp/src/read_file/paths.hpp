#pragma once
// Path resolution, the bounded UTF-8 file read and the line splitting that
// the file tools share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp {

inline constexpr std::uint64_t kMaxTextFileBytes = 10485760;

// `path` as the caller wrote it ("~" and "~/..." expanded when HOME is set),
// joined to `base` when relative, then made canonical; the object must
// exist. Nothing confines the result to `base`. The error is the message
// "path not accessible: <joined> (<system error>)".
[[nodiscard]] vorn::Result<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                                            std::string_view path);

struct TextFile {
  std::filesystem::path path;  // canonical
  std::string text;
};

// The regular file at the canonical `file`, at most `limit` bytes by its
// metadata. It is opened without blocking and checked again as opened, so a
// name swapped since the first look (for a FIFO, a device) is refused, never
// waited on. At most `limit` + 1 bytes are read: a longer result tells a file
// that grew after the check. Errors name the file as shown to the caller.
[[nodiscard]] vorn::Result<std::string, ToolError> read_regular_file(const std::filesystem::path& file,
                                                                     std::uint64_t limit);

// Resolves `path` against `workdir` (as written) or else `server_workdir`,
// and reads the whole regular file, at most kMaxTextFileBytes, as UTF-8.
[[nodiscard]] vorn::Result<TextFile, ToolError> read_text_file(const std::filesystem::path& server_workdir,
                                                               std::string_view path,
                                                               const std::optional<std::string>& workdir);

// The lines of a text: split at line feeds, a carriage return before one
// dropped; a last line without a line feed is a line, and the empty text
// has none.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn::dev_mcp
