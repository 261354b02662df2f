/*
 * Turns a path as written by a caller into the checked contents of a text file. read_text_file
 * picks the base directory, resolve_path makes the path canonical, and read_regular_file checks
 * the type and size before and after opening, then reads under a bound. The bytes are accepted as
 * text after a UTF-8 check, and split_lines cuts such text into views. Refusals about the path,
 * file type or size carry kInvalidParams; failed system calls and bad encoding carry
 * kInternalError.
 */
#include "vorn-dev-mcp/src/read_file/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::dev_mcp {

namespace {

namespace text = platform::text;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string shown(const std::filesystem::path& p) { return text::to_valid_utf8(p.string()); }

// The decoder's account of the first bad sequence.
std::string utf8_problem(std::string_view bytes) {
  // The bytes must already be known to be invalid: bytes[at] below needs at least one byte to look
  // at.
  const std::size_t at = text::first_invalid_utf8(bytes).value_or(0);
  const auto d = text::decode_utf8(bytes.substr(at));
  // A sequence cut short by the end of the data, rather than a wrong byte.
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  // The length the lead byte announces, with 1 for bytes that cannot start a longer sequence. For
  // "ok \xE2\x82" the bad sequence starts at 3, 0xE2 announces three bytes and the data ends after
  // two, so it is reported as incomplete.
  const std::size_t expected = lead >= 0xF5 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (expected > 1 && at + d.length == bytes.size() && d.length < expected)
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(at);
}

}  // namespace

vorn::Result<std::filesystem::path, std::string> resolve_path(const std::filesystem::path& base,
                                                              std::string_view path) {
  std::optional<std::string> home;
  // A HOME that is not valid UTF-8 counts as unset, and "~" is then an ordinary file name.
  if (const char* h = std::getenv("HOME"); h != nullptr && text::is_valid_utf8(h)) home = h;

  std::filesystem::path wanted(path);
  if (home && path == "~") {
    wanted = *home;
  } else if (home && path.starts_with("~/")) {
    // All leading slashes must go: appending an absolute path with operator/ would replace the
    // home directory, so "~//x.txt" would become "/x.txt".
    std::string_view rest = path.substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    wanted = std::filesystem::path(*home) / rest;
  }
  const std::filesystem::path joined = wanted.is_absolute() ? wanted : base / wanted;
  char resolved[PATH_MAX];
  if (::realpath(joined.c_str(), resolved) == nullptr)
    return std::unexpected("path not accessible: " + shown(joined) + " (" + os_error(errno) + ")");
  return std::filesystem::path(resolved);
}

vorn::Result<std::string, ToolError> read_regular_file(const std::filesystem::path& file, std::uint64_t limit) {
  const std::string name = shown(file);
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(ToolError{kInvalidParams, "file too large: " + name + " is " + std::to_string(size) +
                                                         " bytes (limit " + std::to_string(limit) + " bytes)"});
  };
  // Looked at before opening, so that a device or a FIFO named from the
  // start is never opened at all.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected(ToolError{kInternalError, "cannot stat " + name + ": " + os_error(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{kInvalidParams, "not a regular file: " + name});
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));
  // The name may have been swapped since: a FIFO opened without blocking
  // opens at once, and what was opened is what gets checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ToolError{kInternalError, "cannot open " + name + ": " + os_error(errno)});
  // Closes the descriptor on every way out, the error returns below included.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // From here the descriptor is asked, not the name, so a later rename cannot change what was
  // checked.
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ToolError{kInternalError, "cannot stat " + name + ": " + os_error(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{kInvalidParams, "not a regular file: " + name});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return too_large(size);
  // Non-blocking mode was needed for the open alone; the other status flags are kept.
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(ToolError{kInternalError, "cannot open " + name + ": " + os_error(errno)});

  // One byte past the limit tells a file that grew since the size check.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (bytes.size() <= limit) {
    // The loop condition keeps this at 1 or more. With a limit of 10 and 10 bytes held, room is 1,
    // and an eleventh byte ends the loop.
    const std::size_t room = limit + 1 - bytes.size();
    const ssize_t n = ::read(fd, chunk, std::min(room, sizeof chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ToolError{kInternalError, "cannot read " + name + ": " + os_error(errno)});
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

vorn::Result<TextFile, ToolError> read_text_file(const std::filesystem::path& server_workdir, std::string_view path,
                                                 const std::optional<std::string>& workdir) {
  // A given workdir replaces the server's directory and is not joined to it; a "~" in it is not
  // expanded.
  const std::filesystem::path base = workdir ? std::filesystem::path(*workdir) : server_workdir;
  auto resolved = resolve_path(base, path);
  if (!resolved) return std::unexpected(ToolError{kInvalidParams, resolved.error()});
  const std::filesystem::path& file = *resolved;
  const std::string name = shown(file);

  auto bytes = read_regular_file(file, kMaxTextFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The extra byte that read_regular_file may return is turned into an error here.
  if (bytes->size() > kMaxTextFileBytes)
    return std::unexpected(
        ToolError{kInvalidParams, "file grew past " + std::to_string(kMaxTextFileBytes) + " bytes during read"});
  if (!text::is_valid_utf8(*bytes))
    return std::unexpected(ToolError{kInternalError, "not valid UTF-8: " + name + ": " + utf8_problem(*bytes)});
  return TextFile{file, std::move(*bytes)};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // At the end of the text a carriage return has no line feed after it and stays in the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    // After a final line feed nothing is left and the loop ends, so "a\n" is one line, not two.
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vorn::dev_mcp
