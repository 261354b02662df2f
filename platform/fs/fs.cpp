#include "platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::fs {

std::string os_error_reason(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

vorn::Result<std::string, std::string> read_text_file(const std::string& path) {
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

vorn::Result<std::size_t, int> read_up_to(int fd, std::span<char> out) {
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

vorn::Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vorn::Result<void, int> write_file(const std::string& path, std::string_view bytes) {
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

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unexpected<WriteError> failed(WriteStep step, int err, const std::string& dir) {
  return std::unexpected(WriteError{step, err, dir, false});
}

// The file a plain open of `path` would write: symbolic links followed to
// their end, which may not exist yet (a dangling link creates it).
vorn::Result<std::string, int> final_target(std::string path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : parent_of(path) + "/" + target;
  }
  return std::unexpected(ELOOP);
}

// What a plain open for writing says of an existing file: its mode, a
// read-only file system, an immutable file. A missing file is created.
vorn::Result<void, WriteError> check_target(const std::string& target, const std::string& dir) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(WriteStep::open, errno, dir);
  }
  if (S_ISDIR(st.st_mode)) return failed(WriteStep::open, EISDIR, dir);
  if (!S_ISREG(st.st_mode)) return std::unexpected(WriteError{WriteStep::open, 0, dir, true});
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed(WriteStep::open, errno, dir);
  return {};
}

bool unnamed_files_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// ".<name>.<pid>.<random>.tmp" (ours) or ".<name>.<random>.tmp" (made
// before the writer's pid was part of the name): the pid, 0 for the
// second form; nullopt for any other name.
std::optional<pid_t> temporary_of(std::string_view entry, std::string_view name) {
  if (entry.size() < name.size() + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.' || !entry.ends_with(".tmp"))
    return std::nullopt;
  std::string_view middle = entry.substr(name.size() + 2, entry.size() - name.size() - 6);
  const auto random_part = [](std::string_view r) {
    return r.size() == 10 && std::all_of(r.begin(), r.end(), [](char c) { return text::ascii::is_alnum(c); });
  };
  const std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos) return random_part(middle) ? std::optional<pid_t>(0) : std::nullopt;
  pid_t pid = 0;
  const std::string_view digits = middle.substr(0, dot);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 || !random_part(middle.substr(dot + 1)))
    return std::nullopt;
  return pid;
}

// Removes the temporaries of `name` that killed writers left in `dir`: of a
// writer that is gone, or, without a pid, older than a minute. Only our own
// regular files; a live writer's file is left alone.
void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    const auto pid = temporary_of(e->d_name, name);
    if (!pid) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const bool stale = *pid > 0 ? ::kill(*pid, 0) != 0 && errno == ESRCH
                                : now - std::chrono::system_clock::from_time_t(st.st_mtime) > std::chrono::minutes(1);
    if (stale) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// An open file of the folder that nothing names yet, or a named one where
// the file system has no unnamed files.
struct NewFile {
  int fd = -1;
  std::string name;  // empty while unnamed
};

vorn::Result<NewFile, WriteError> make_named_file(const std::string& dir, const std::string& base, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + temp_suffix() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) return NewFile{fd, std::move(temp)};
    if (errno != EEXIST) return failed(WriteStep::create, errno, dir);
  }
  return failed(WriteStep::create, EEXIST, dir);
}

vorn::Result<NewFile, WriteError> make_new_file(const std::string& dir, const std::string& base, mode_t mode) {
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
  if (unnamed >= 0) return NewFile{unnamed, {}};
  if (!unnamed_files_unsupported(errno)) return failed(WriteStep::create, errno, dir);
  return make_named_file(dir, base, mode);
}

// Writes `bytes` from the start of the file and cuts it there, then
// fsyncs: errno on failure.
vorn::Result<void, int> put_whole(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  if (auto written = write_all(fd, bytes); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return std::unexpected(errno);
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

// 0, or errno: the folder's entries (a rename, a new name) are durable only
// once it is flushed.
int fsync_dir(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  const int synced = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return synced;
}

// "name" with "-n" before its extension: "a.key" -> "a-2.key".
std::string numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::size_t at = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, at)) + "-" + std::to_string(n) + std::string(name.substr(at));
}

// Names the unnamed file of the descriptor: 0, or errno (EEXIST when the
// name is taken).
int link_descriptor(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc: the descriptor itself (which may need privileges).
  if (linked != 0 && errno == ENOENT) linked = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
  return linked == 0 ? 0 : errno;
}

// Gives the unnamed file a temporary name beside the target, for the rename.
vorn::Result<std::string, int> link_new_file(int fd, const std::string& dir, const std::string& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + temp_suffix() + ".tmp";
    const int err = link_descriptor(fd, temp);
    if (err == 0) return temp;
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

std::string WriteError::reason() const {
  return not_regular ? std::string("not a regular file") : os_error_reason(err);
}

vorn::Result<void, WriteError> check_replaceable(const std::string& path) {
  auto target = final_target(path);
  if (!target) return failed(WriteStep::open, target.error(), parent_of(path));
  const std::string dir = parent_of(*target);
  if (auto ok = check_target(*target, dir); !ok) return ok;
  const int probe = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);  // never named, so it is gone with the descriptor
    return {};
  }
  if (!unnamed_files_unsupported(errno)) return failed(WriteStep::create, errno, dir);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return failed(WriteStep::create, errno, dir);
  return {};
}

vorn::Result<void, WriteError> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  auto target = final_target(path);
  if (!target) return failed(WriteStep::open, target.error(), parent_of(path));
  const std::string dir = parent_of(*target);
  const std::string base = name_of(*target);
  if (auto ok = check_target(*target, dir); !ok) return ok;
  remove_stale_temporaries(dir, base);

  auto made = make_new_file(dir, base, mode);
  if (!made) return std::unexpected(std::move(made.error()));
  int fd = made->fd;
  std::string temp = std::move(made->name);
  auto fail = [&](WriteStep step, int err) {
    if (fd >= 0) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    return failed(step, err, dir);
  };
  // The umask may have taken bits away; the mode is part of the contract.
  if (::fchmod(fd, mode & 07777) != 0) return fail(WriteStep::secure, errno);
  if (auto written = write_all(fd, bytes); !written) return fail(WriteStep::write, written.error());
  if (::fsync(fd) != 0) return fail(WriteStep::write, errno);
  if (temp.empty()) {
    auto linked = link_new_file(fd, dir, base);
    if (!linked) return fail(WriteStep::rename, linked.error());
    temp = std::move(*linked);
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(WriteStep::write, errno);
  if (::rename(temp.c_str(), target->c_str()) != 0) return fail(WriteStep::rename, errno);
  if (const int err = fsync_dir(dir); err != 0) return failed(WriteStep::sync, err, dir);
  return {};
}

Reservation::Reservation(int fd, std::string temp, std::string target, std::string dir, std::uint64_t room)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)), dir_(std::move(dir)), room_(room) {}

Reservation::Reservation(Reservation&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      room_(other.room_) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
    dir_ = std::move(other.dir_);
    room_ = other.room_;
  }
  return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

vorn::Result<void, WriteError> Reservation::commit(std::string_view bytes) {
  if (fd_ < 0) return failed(WriteStep::write, EBADF, dir_);
  if (bytes.size() > room_) {
    if (const int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes.size())); err != 0)
      return failed(WriteStep::write, err, dir_);
    room_ = bytes.size();
  }
  if (auto put = put_whole(fd_, bytes); !put) return failed(WriteStep::write, put.error(), dir_);
  if (temp_.empty()) {
    auto linked = link_new_file(fd_, dir_, name_of(target_));
    if (!linked) return failed(WriteStep::rename, linked.error(), dir_);
    temp_ = std::move(*linked);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return failed(WriteStep::rename, errno, dir_);
  temp_.clear();
  ::close(std::exchange(fd_, -1));
  if (const int err = fsync_dir(dir_); err != 0) return failed(WriteStep::sync, err, dir_);
  return {};
}

vorn::Result<Reservation, WriteError> reserve_replacement(const std::string& path, std::uint64_t room, mode_t mode) {
  auto target = final_target(path);
  if (!target) return failed(WriteStep::open, target.error(), parent_of(path));
  const std::string dir = parent_of(*target);
  const std::string base = name_of(*target);
  if (auto ok = check_target(*target, dir); !ok) return std::unexpected(std::move(ok.error()));
  remove_stale_temporaries(dir, base);
  auto made = make_new_file(dir, base, mode);
  if (!made) return std::unexpected(std::move(made.error()));
  Reservation reserved(made->fd, std::move(made->name), std::move(*target), dir, room);
  if (::fchmod(made->fd, mode & 07777) != 0) return failed(WriteStep::secure, errno, dir);
  // Taken now, so that writing the content later cannot run out of room.
  if (room > 0)
    if (const int err = ::posix_fallocate(made->fd, 0, static_cast<off_t>(room)); err != 0)
      return failed(WriteStep::write, err, dir);
  return reserved;
}

namespace {

// Whether the open file holds nothing but `pad` bytes, and at least one.
bool only_padding(int fd, char pad) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_uid != ::geteuid()) return false;
  char buf[4096];
  off_t at = 0;
  while (at < st.st_size) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!std::all_of(buf, buf + n, [pad](char c) { return c == pad; })) return false;
    at += n;
  }
  return true;
}

// Removes `path` when it is what a killed holder of a kept file left: only
// padding, and no holder's lock on it. Whether it is gone.
bool remove_abandoned_kept(const std::string& path, char pad) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && only_padding(fd, pad)) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// Writes `pad` over [from, to) of the file: errno.
int pad_range(int fd, std::uint64_t from, std::uint64_t to, char pad) {
  const std::string block(std::min<std::uint64_t>(to - from, 65536), pad);
  for (std::uint64_t at = from; at < to;) {
    const auto n = std::min<std::uint64_t>(block.size(), to - at);
    const ssize_t w = ::pwrite(fd, block.data(), n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    at += static_cast<std::uint64_t>(w);
  }
  return 0;
}

// Fills [0, room) of the new file with `pad` and flushes it: errno.
int fill_with(int fd, std::uint64_t room, char pad) {
  if (room == 0) return 0;
  if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(room)); err != 0) return err;
  if (const int err = pad_range(fd, 0, room, pad); err != 0) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Grows the file from `room` to `size` bytes with padding alone: the
// blocks are taken beyond its end first, so a holder killed on the way
// leaves what the file held and padding, never a gap of zeros. errno, the
// file cut back to `room`, when the disk has no room or fails.
int grow_padded(int fd, std::uint64_t room, std::uint64_t size, char pad) {
  int err =
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(room), static_cast<off_t>(size - room)) == 0 ? 0 : errno;
  // Where blocks cannot be taken ahead, writing the padding takes them.
  if (err == EOPNOTSUPP) err = 0;
  if (err == 0) err = pad_range(fd, room, size, pad);
  if (err != 0) (void)::ftruncate(fd, static_cast<off_t>(room));
  return err;
}

}  // namespace

KeptFile::KeptFile(int fd, std::string path, std::string dir, char* map, std::uint64_t room, char pad)
    : fd_(fd), path_(std::move(path)), dir_(std::move(dir)), map_(map), mapped_(room), room_(room), pad_(pad) {}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      room_(other.room_),
      used_(other.used_),
      pad_(other.pad_),
      holds_content_(std::exchange(other.holds_content_, false)) {
  other.path_.clear();
}

KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    dir_ = std::move(other.dir_);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    room_ = other.room_;
    used_ = other.used_;
    pad_ = other.pad_;
    holds_content_ = std::exchange(other.holds_content_, false);
  }
  return *this;
}

KeptFile::~KeptFile() { release(); }

void KeptFile::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, mapped_);
  map_ = nullptr;
  // Removed while still locked, so no other run takes it for a leftover.
  if (!holds_content_ && !path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vorn::Result<void, int> KeptFile::put(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (bytes.size() > room_) {
    if (const int err = grow_padded(fd_, room_, bytes.size(), pad_); err != 0) return std::unexpected(err);
    void* grown = map_ == nullptr ? ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0)
                                  : ::mremap(map_, mapped_, bytes.size(), MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
      const int err = errno;
      ::ftruncate(fd_, static_cast<off_t>(room_));
      return std::unexpected(err);
    }
    map_ = static_cast<char*>(grown);
    mapped_ = room_ = bytes.size();
  }
  std::memcpy(map_, bytes.data(), bytes.size());
  std::memset(map_ + bytes.size(), pad_, room_ - bytes.size());
  used_ = bytes.size();
  holds_content_ = true;
  return {};
}

vorn::Result<void, int> KeptFile::flush() {
  if (fd_ < 0) return std::unexpected(EBADF);
  if (map_ != nullptr && ::msync(map_, mapped_, MS_SYNC) != 0) return std::unexpected(errno);
  // Only padding goes: the content is flushed already.
  if (used_ < room_ && ::ftruncate(fd_, static_cast<off_t>(used_)) == 0) room_ = used_;
  return {};
}

vorn::Result<void, int> KeptFile::discard() {
  if (path_.empty()) return {};
  if (::unlink(path_.c_str()) != 0) return std::unexpected(errno);
  holds_content_ = false;
  path_.clear();
  // Not flushed: a removal that a crash undoes leaves a copy, which is no loss.
  return {};
}

vorn::Result<KeptFile, WriteError> make_kept_file(const std::string& dir, std::string_view name, std::uint64_t room,
                                                  char pad) {
  for (int n = 1; n <= 100; ++n) {
    const std::string path = dir + "/" + numbered(name, n);
    const auto create = [&] {
      const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return std::pair{made, made < 0 ? errno : 0};
    };
    auto [fd, err] = create();
    if (fd < 0 && err == EEXIST && remove_abandoned_kept(path, pad)) std::tie(fd, err) = create();
    if (fd < 0) {
      if (err == EEXIST) continue;
      return failed(WriteStep::create, err, dir);
    }
    // Locked before it holds a byte: an empty file is never taken for a
    // killed holder's.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    KeptFile kept(fd, path, dir, nullptr, 0, pad);
    if (::fchmod(fd, 0600) != 0) return failed(WriteStep::secure, errno, dir);
    if (const int filled = fill_with(fd, room, pad); filled != 0) return failed(WriteStep::write, filled, dir);
    if (const int synced = fsync_dir(dir); synced != 0) return failed(WriteStep::write, synced, dir);
    if (room > 0) {
      void* map = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) return failed(WriteStep::write, errno, dir);
      kept.map_ = static_cast<char*>(map);
      kept.mapped_ = kept.room_ = room;
    }
    return kept;
  }
  return failed(WriteStep::create, EEXIST, dir);
}

vorn::Result<void, DirError> create_directories(const std::string& dir, mode_t mode) {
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
    case BoundedReadFailure::not_regular:
      return "not a regular file";
    case BoundedReadFailure::too_large:
      return "file too large: " + std::to_string(size) + " bytes (max " + std::to_string(limit) + ")";
    case BoundedReadFailure::not_utf8:
      return "stream did not contain valid UTF-8";
    case BoundedReadFailure::open:
    case BoundedReadFailure::read:
      break;
  }
  return os_error_reason(err);
}

vorn::Result<void, BoundedReadError> read_regular_file_into(const std::string& path, std::uint64_t limit,
                                                            std::string& out, Links links, Look look) {
  const bool follow = links == Links::follow;
  // Looked at before opening: opening a device or a FIFO can itself act.
  struct stat st{};
  if (look == Look::first) {
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return std::unexpected(BoundedReadError{BoundedReadFailure::open, errno});
    if (S_ISLNK(st.st_mode)) return std::unexpected(BoundedReadError{BoundedReadFailure::open, ELOOP});
    if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedReadError{BoundedReadFailure::not_regular});
  }
  const int fd = ::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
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
  // One byte past the limit tells a file that grew since fstat. The room
  // is read into as it is, never cleared first.
  std::size_t want = static_cast<std::size_t>(size) + 1;
  std::size_t filled = 0;
  int err = 0;
  while (true) {
    out.resize_and_overwrite(want, [&](char* data, std::size_t room) {
      auto n = read_up_to(fd, std::span<char>(data + filled, room - filled));
      if (!n)
        err = n.error();
      else
        filled += *n;
      return filled;
    });
    if (err != 0) return std::unexpected(BoundedReadError{BoundedReadFailure::read, err});
    if (filled < want || want > limit) break;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want * 2, limit + 1));
  }
  if (filled > limit) return std::unexpected(BoundedReadError{BoundedReadFailure::too_large, 0, filled});
  if (!text::is_valid_utf8(out)) return std::unexpected(BoundedReadError{BoundedReadFailure::not_utf8});
  return {};
}

vorn::Result<std::string, BoundedReadError> read_regular_file(const std::string& path, std::uint64_t limit, Links links,
                                                              Look look) {
  std::string out;
  if (auto read = read_regular_file_into(path, limit, out, links, look); !read) return std::unexpected(read.error());
  return out;
}

}  // namespace vorn::platform::fs
