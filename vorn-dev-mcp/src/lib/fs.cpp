#include "vorn-dev-mcp/src/lib/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <sys/stat.h>

#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

std::string_view final_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last == "..") return {};
  return last;
}

std::string IoError::message() const {
  std::string text = context;
  if (code) {
    if (!text.empty()) text += ": ";
    text += code.message();
    if (code.category() == std::system_category() || code.category() == std::generic_category())
      text += " (os error " + std::to_string(code.value()) + ")";
  }
  return text;
}

IoError io_error(std::string context, int errno_value) {
  return IoError{std::move(context), std::error_code(errno_value, std::system_category())};
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out += alphabet[pick(engine)];
  return out;
}

std::filesystem::path TempDir::system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

vorn::Result<TempDir, IoError> TempDir::create(const std::filesystem::path& parent, std::string_view prefix) {
  // A name already taken is tried again with fresh characters.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = parent / (std::string(prefix) + random_alphanumeric(6));
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error("cannot create a directory in " + parent.string(), errno));
    }
    TempDir dir(candidate);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0)
      return std::unexpected(io_error("cannot read the metadata of " + candidate.string(), errno));
    if (::chmod(candidate.c_str(), 0700) != 0)
      return std::unexpected(io_error("cannot set the mode of " + candidate.string(), errno));
    return dir;
  }
  return std::unexpected(io_error("cannot create a directory in " + parent.string(), EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

vorn::Result<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                                  mode_t mode) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + "." + random_alphanumeric(8) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error("cannot create " + temp.string(), errno));
  }
  if (fd < 0) return std::unexpected(io_error("cannot create a temporary file in " + dir.string(), EEXIST));
  auto fail = [&](std::string what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error(std::move(what), err));
  };
  // The umask may have narrowed the mode; the caller's mode is what counts.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + temp.string(), errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + temp.string(), n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    fd = -1;
    return fail("cannot write " + temp.string(), errno);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot rename " + temp.string(), errno);
  return {};
}

}  // namespace vorn::dev_mcp
