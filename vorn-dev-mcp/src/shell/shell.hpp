#pragma once
// The "shell" tool: one command string per call in the session's shell, in
// a process group of its own, with capped output and artifacts. Every way
// out of a call (end, time-out, cancellation, a dropped call) leaves no
// process of its group running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/tool.hpp"

namespace vorn::dev_mcp::shell {

struct ShellParams {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_ms;
};

[[nodiscard]] vorn::Result<ShellParams, ParamError> read_params(const ToolCall& call);

inline constexpr std::size_t kCaptureCap = 10485760;
inline constexpr std::size_t kReaderChunk = 16384;
inline constexpr std::size_t kInlineBytes = 51200;
inline constexpr std::size_t kInlineLines = 2000;
inline constexpr std::size_t kTailBytes = 8192;

// The waits of a call; tests shorten them.
struct Timing {
  Timing() = default;
  std::chrono::milliseconds grace{200};          // SIGTERM to SIGKILL
  std::chrono::milliseconds cancel_reap{1000};   // after a cancellation
  std::chrono::milliseconds timeout_reap{2000};  // after a time-out
  std::chrono::milliseconds reap_poll{20};
  std::chrono::milliseconds reader_join{5000};  // each reader, after the command ended
};

// "-Command" for powershell and pwsh, "/C" for cmd, else "-c".
std::string shell_flag(const std::filesystem::path& shell);

// The shell's arguments for a command: the flag and the command itself, or,
// when the command was written to `command_file` (too long for one argument),
// the flag and a command that runs that file in the shell.
std::vector<std::string> shell_args(const std::filesystem::path& shell, std::string_view command,
                                    const std::filesystem::path& command_file);

// Bytes as text, each invalid UTF-8 sequence as U+FFFD.
std::string lossy(std::string_view bytes);

struct CapturedStream {
  std::string bytes;        // at most kCaptureCap
  std::uint64_t total = 0;  // everything read, saturating
  bool capped = false;
};

// Counts `chunk` and keeps what still fits under the cap.
void capture(CapturedStream& stream, std::string_view chunk);

struct FinalizedStream {
  std::string text;
  bool truncated = false;
  std::optional<std::string> artifact;
};

// The text the agent sees for one stream: all of it when small, else a
// header and the tail, with the capture saved as an artifact of the call.
FinalizedStream finalize_stream(SharedState& state, std::uint64_t call_number, std::string_view stream,
                                const CapturedStream& captured, std::vector<std::string>& notes);

platform::async::awaitable<ToolAnswer> run(std::shared_ptr<SharedState> state, ShellParams params,
                                           CancelSignal& cancelled, Timing timing = Timing());

extern const ToolSpec kTool;

}  // namespace vorn::dev_mcp::shell
