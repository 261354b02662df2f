#pragma once
// Reading and writing whole files, with the operating system's reason on
// failure.

#include <cstddef>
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
std::expected<std::string, std::string> read_text_file(const std::string& path);

// Fills `out` from the descriptor until it is full or the file ends,
// retrying interrupted reads: the number of bytes, or errno. Nothing is
// copied elsewhere, so a caller reading a secret wipes `out` alone.
std::expected<std::size_t, int> read_up_to(int fd, std::span<char> out);

// Writes every byte to the descriptor, retrying interrupted and short
// writes; errno on failure.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Creates the file (mode 0666 less the umask) or replaces its whole content
// with `bytes`; missing parent directories are not created. errno on failure.
std::expected<void, int> write_file(const std::string& path, std::string_view bytes);

}  // namespace vorn::platform::fs
