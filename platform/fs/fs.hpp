#pragma once
// Reading and writing whole files, with the operating system's reason on
// failure.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vorn::platform::fs {

// "No such file or directory (os error 2)": the system's text and number,
// the way users of these tools see it everywhere.
std::string os_error_reason(int err);

// The whole file as UTF-8 text. Failure: the OS reason, or "stream did not
// contain valid UTF-8". The path is not part of the message.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);

// Fills `out` from the descriptor until it is full or the file ends,
// retrying interrupted reads: the number of bytes, or errno. Nothing is
// copied elsewhere, so a caller reading a secret wipes `out` alone.
[[nodiscard]] std::expected<std::size_t, int> read_up_to(int fd, std::span<char> out);

// Writes every byte to the descriptor, retrying interrupted and short
// writes; errno on failure.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

// Creates the file (mode 0666 less the umask) or replaces its whole content
// with `bytes`; missing parent directories are not created. errno on failure.
[[nodiscard]] std::expected<void, int> write_file(const std::string& path, std::string_view bytes);

// ---- files that matter ----------------------------------------------------

// Where an atomic replacement failed, so callers can word their message.
enum class WriteStep {
  create,  // the temporary file beside the target could not be made
  secure,  // its mode could not be set
  write,   // writing or flushing it failed
  rename,  // it could not take the target's place
};

struct WriteError {
  WriteStep step;
  int err = 0;
};

// Replaces `path` with `bytes` so that a crash leaves either the old file or
// the new one, never half of either: a temporary file in the same directory
// (created with `mode`, which the umask does not narrow), written, fsynced,
// renamed over the target, and the directory fsynced. The target's old mode
// is not kept. The temporary file is removed on failure.
[[nodiscard]] std::expected<void, WriteError> write_file_atomic(const std::string& path, std::string_view bytes,
                                                  mode_t mode = 0600);

// Creates `dir` and every missing ancestor; the directories it creates get
// `mode` exactly (the umask does not widen or narrow it), existing ones are
// left as they are. Fails with errno and the directory that failed.
struct DirError {
  std::string dir;
  int err = 0;
};
[[nodiscard]] std::expected<void, DirError> create_directories(const std::string& dir, mode_t mode);

// A regular file read with a bound, for files named by untrusted input: the
// last component is never followed as a symbolic link, FIFOs, devices,
// sockets and directories are refused before any read (so none can block
// or stream without end), and at most `limit` + 1 bytes are read.
enum class BoundedReadFailure {
  open,         // err holds errno (ELOOP for a symbolic link)
  not_regular,  // a FIFO, device, socket or directory
  too_large,    // size holds the file's size (at least limit + 1)
  read,         // err holds errno
  not_utf8,
};

struct BoundedReadError {
  BoundedReadFailure failure;
  int err = 0;
  std::uint64_t size = 0;

  // "not a regular file", "file too large: N bytes (max M)" or the OS reason.
  std::string reason(std::uint64_t limit) const;
};

[[nodiscard]] std::expected<std::string, BoundedReadError> read_regular_file(const std::string& path, std::uint64_t limit);

}  // namespace vorn::platform::fs
