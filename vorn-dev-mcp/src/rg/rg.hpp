#pragma once
// The rg personality, reached through the rg link of the shim directory:
// hands the command line to another rg found on PATH, or else runs a small
// literal search of its own (-n -i -l -g -C --files).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-dev-mcp/src/lib/program_output.hpp"

namespace vorn::dev_mcp::rg {

inline constexpr std::size_t kMaxOutputBytes = 51200;
inline constexpr std::size_t kMaxOutputLines = 2000;
inline constexpr std::size_t kMaxContext = 100;
inline constexpr std::size_t kMaxLineBytes = 1048576;

// The arguments after the program name; returns the process status.
int run(std::vector<std::string> args);

// PATH without empty entries and without the directories whose "rg" is
// this program (`own`, canonical).
std::string filtered_search_path(std::string_view path, const std::filesystem::path& own);

// Runs the first executable rg of `search_path` with `args`, the standard
// streams inherited and PATH set to `search_path`; its exit status (2 when
// a signal ended it), or nothing when no candidate could be started. The
// termination signals this program gets are passed on to it, and it is
// killed when this program dies.
std::optional<int> delegate(const std::vector<std::string>& args, const std::string& search_path);

// The built-in search; 0 when something was found, 1 when nothing was, 2
// for an argument error.
int builtin(const std::vector<std::string>& args, ProgramOutput& output);

// "*" any run of characters ("/" included), "?" any one; case-sensitive,
// no classes; the whole text must match.
bool simple_glob(std::string_view pattern, std::string_view text);

}  // namespace vorn::dev_mcp::rg
