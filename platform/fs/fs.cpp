#include "platform/fs/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/text/text.hpp"

namespace vorn::platform::fs {

std::string os_error_reason(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(os_error_reason(errno));
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return std::unexpected(os_error_reason(err));
  if (!text::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

std::expected<std::size_t, int> read_up_to(int fd, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  auto written = write_all(fd, bytes);
  // A failed close can be the first report of a failed write (NFS, quota).
  if (::close(fd) != 0 && written) return std::unexpected(errno);
  return written;
}

namespace {

std::string temp_suffix() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[pick(engine)];
  return out;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, WriteError> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = parent_of(path);
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/." + base + "." + temp_suffix() + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return std::unexpected(WriteError{WriteStep::create, errno});
  }
  if (fd < 0) return std::unexpected(WriteError{WriteStep::create, EEXIST});
  auto fail = [&](WriteStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(WriteError{step, err});
  };
  // The umask may have taken bits away; the mode is part of the contract.
  if (::fchmod(fd, mode & 07777) != 0) return fail(WriteStep::secure, errno);
  if (auto written = write_all(fd, bytes); !written) return fail(WriteStep::write, written.error());
  if (::fsync(fd) != 0) return fail(WriteStep::write, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(WriteStep::write, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(WriteStep::rename, errno);
  // The rename itself is durable only once the directory is.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, DirError> create_directories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    const std::string prefix = dir.substr(0, at);
    if (prefix.empty() || prefix == "/" || prefix.ends_with("/")) continue;
    if (::mkdir(prefix.c_str(), mode & 07777) == 0) {
      if (::chmod(prefix.c_str(), mode & 07777) != 0) return std::unexpected(DirError{prefix, errno});
      continue;
    }
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(DirError{prefix, err == EEXIST ? ENOTDIR : err});
  }
  return {};
}

std::string BoundedReadError::reason(std::uint64_t limit) const {
  switch (failure) {
    case BoundedReadFailure::not_regular: return "not a regular file";
    case BoundedReadFailure::too_large:
      return "file too large: " + std::to_string(size) + " bytes (max " + std::to_string(limit) + ")";
    case BoundedReadFailure::not_utf8: return "stream did not contain valid UTF-8";
    case BoundedReadFailure::open:
    case BoundedReadFailure::read: break;
  }
  return os_error_reason(err);
}

std::expected<std::string, BoundedReadError> read_regular_file(const std::string& path, std::uint64_t limit) {
  // Looked at before opening: opening a device or a FIFO can itself act.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(BoundedReadError{BoundedReadFailure::open, errno});
  if (S_ISLNK(st.st_mode)) return std::unexpected(BoundedReadError{BoundedReadFailure::open, ELOOP});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedReadError{BoundedReadFailure::not_regular});
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BoundedReadError{BoundedReadFailure::open, errno});
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  // The name may have been swapped since the look above.
  if (::fstat(fd, &st) != 0) return std::unexpected(BoundedReadError{BoundedReadFailure::read, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedReadError{BoundedReadFailure::not_regular});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(BoundedReadError{BoundedReadFailure::too_large, 0, size});
  // One byte past the limit tells a file that grew since fstat.
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    auto n = read_up_to(fd, std::span<char>(out.data() + filled, out.size() - filled));
    if (!n) return std::unexpected(BoundedReadError{BoundedReadFailure::read, n.error()});
    filled += *n;
    if (filled < out.size() || out.size() > limit) break;
    out.resize(std::min<std::uint64_t>(out.size() * 2, limit + 1));
  }
  if (filled > limit) return std::unexpected(BoundedReadError{BoundedReadFailure::too_large, 0, filled});
  out.resize(filled);
  if (!text::is_valid_utf8(out)) return std::unexpected(BoundedReadError{BoundedReadFailure::not_utf8});
  return out;
}

}  // namespace vorn::platform::fs
