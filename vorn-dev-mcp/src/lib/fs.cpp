#include "vorn-dev-mcp/src/lib/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <sys/file.h>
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

vorn::Result<TempDir, IoError> TempDir::create_held(const std::filesystem::path& parent, std::string_view prefix) {
  auto dir = create(parent, prefix);
  if (!dir) return dir;
  // Locked under another name, then renamed: a sweep never sees the lock
  // file before it is held.
  const std::filesystem::path fresh = dir->path() / (std::string(kLiveLockName) + ".new");
  const std::filesystem::path held = dir->path() / std::string(kLiveLockName);
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("cannot create " + fresh.string(), errno));
  dir->lock_fd_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(io_error("cannot lock " + fresh.string(), errno));
  if (::rename(fresh.c_str(), held.c_str()) != 0)
    return std::unexpected(io_error("cannot rename " + fresh.string(), errno));
  return dir;
}

namespace {

// A name of ours in a temporary directory: one of `prefixes` and the 6
// random alphanumerics TempDir::create gives.
bool made_name(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  });
}

}  // namespace

void remove_abandoned_dirs(const std::filesystem::path& parent, std::span<const std::string_view> prefixes) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  std::vector<std::string> gone;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!made_name(name, prefixes)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const std::string lock = std::string(name) + "/" + std::string(kLiveLockName);
    const int fd = ::openat(dfd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // No lock in place: its server was killed between making it and
      // locking it, or its watcher between removing the lock and the
      // directory. One that changed within the grace may be a start-up
      // under way.
      if (errno == ENOENT && now - st.st_mtim.tv_sec > kUnlockedGrace.count()) gone.emplace_back(name);
      continue;
    }
    // A lock this process can take is held by nobody: its owner is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) gone.emplace_back(name);
    ::close(fd);
  }
  ::closedir(d);
  for (const std::string& name : gone) remove_directory(parent / name);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  other.path_.clear();
  other.lock_fd_ = -1;
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (!path_.empty()) {
    remove_directory(path_);
    path_.clear();
  }
  // Released only once the directory is gone, so no sweep races the removal.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

namespace {

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (the state first), or nothing when the process is not there.
std::optional<std::vector<std::string>> stat_fields(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The places of the flags (field 9 of the file) and of the start time
// (field 22) among stat_fields.
constexpr std::size_t kFlagsField = 6;
constexpr std::size_t kStartField = 19;
// The kernel's flag of a process on its way out (PF_EXITING): it runs no
// code of its own again, though it is no zombie yet.
constexpr std::uint64_t kExitingFlag = 0x4;

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// This process's start time, as writer_gone compares it.
std::optional<std::uint64_t> own_start_time() {
  static const std::optional<std::uint64_t> started = [] {
    const auto fields = stat_fields("self");
    return fields && fields->size() > kStartField ? parse_u64(fields->at(kStartField)) : std::nullopt;
  }();
  return started;
}

}  // namespace

bool writer_gone(pid_t pid, std::optional<std::uint64_t> started) {
  if (pid <= 0) return false;
  const auto fields = stat_fields(std::to_string(pid));
  // Where /proc cannot tell, the signal test alone: a zombie then counts as
  // alive, and its records stay for a sweep after it is reaped.
  if (!fields) return ::kill(pid, 0) != 0 && errno == ESRCH;
  if (fields->empty()) return false;
  const std::string& state = fields->front();
  if (state == "Z" || state == "X" || state == "x") return true;
  // A writer killed is exiting before it is a zombie: its files (the
  // watcher's end of the socket among them) close in between.
  if (fields->size() > kFlagsField) {
    if (const auto flags = parse_u64(fields->at(kFlagsField)); flags && (*flags & kExitingFlag) != 0) return true;
  }
  if (started && fields->size() > kStartField && parse_u64(fields->at(kStartField)) != started) return true;
  return false;
}

namespace {

// ".<name>.<pid>.<8 alphanumerics>.tmp": the writer's pid, so that another
// writer can tell a temporary of a live one from one a killed writer left.
std::string temporary_name(const std::string& name) {
  return "." + name + "." + std::to_string(::getpid()) + "." + random_alphanumeric(8) + ".tmp";
}

// The pid in `entry` when it is a temporary of `name`.
std::optional<pid_t> writer_of_temporary(std::string_view entry, std::string_view name) {
  const std::string head = "." + std::string(name) + ".";
  if (!entry.starts_with(head) || !entry.ends_with(".tmp")) return std::nullopt;
  std::string_view middle = entry.substr(head.size(), entry.size() - head.size() - 4);
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string_view::npos || middle.size() - dot - 1 != 8) return std::nullopt;
  pid_t pid = 0;
  for (const char c : middle.substr(0, dot)) {
    if (c < '0' || c > '9' || pid > 99999999) return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// The name of the file a temporary's name (".<name>.<pid>.<8>.tmp") was
// made for.
std::optional<std::string_view> target_of_temporary(std::string_view entry) {
  if (entry.size() < 6 || entry[0] != '.' || !entry.ends_with(".tmp")) return std::nullopt;
  const std::string_view rest = entry.substr(1, entry.size() - 5);
  const std::size_t random_dot = rest.rfind('.');
  if (random_dot == std::string_view::npos || random_dot == 0) return std::nullopt;
  const std::size_t pid_dot = rest.rfind('.', random_dot - 1);
  if (pid_dot == std::string_view::npos) return std::nullopt;
  return rest.substr(0, pid_dot);
}

constexpr std::string_view kRecordPrefix = ".write-";
constexpr std::string_view kModeRecordPrefix = ".mode-";
constexpr std::string_view kRecordsPrefix = ".vorn-dev-mcp-writes-";

// ".mode-<octal>-": the record of a file renamed into place at 0600 whose
// mode is still to be set.
std::string mode_record_prefix(mode_t mode) {
  std::array<char, 16> octal{};
  std::snprintf(octal.data(), octal.size(), "%o", static_cast<unsigned>(mode & 07777));
  return std::string(kModeRecordPrefix) + octal.data() + "-";
}

// A record in the writer's private directory that names its temporary for
// as long as that has a name (or a file whose mode is still to be set): a
// symbolic link to it.
class TemporaryRecord {
 public:
  explicit TemporaryRecord(const std::filesystem::path& records, std::string prefix = std::string(kRecordPrefix))
      : records_(records), prefix_(std::move(prefix)) {}
  TemporaryRecord(const TemporaryRecord&) = delete;
  TemporaryRecord& operator=(const TemporaryRecord&) = delete;
  ~TemporaryRecord() { drop(); }

  // Names `temp`, before it is made or linked. Without a record the write
  // still goes; the next write of the file removes what it leaves.
  void name(const std::filesystem::path& temp) {
    drop();
    if (records_.empty()) return;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(temp, ec);
    if (ec) return;
    // The writer and its start time, so that a sweep can tell it from a
    // later process with its pid.
    const auto started = own_start_time();
    const std::string writer =
        std::to_string(::getpid()) + "." + (started ? std::to_string(*started) : std::string("0")) + ".";
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::filesystem::path record = records_ / (prefix_ + writer + random_alphanumeric(12));
      if (::symlink(absolute.c_str(), record.c_str()) == 0) {
        path_ = std::move(record);
        return;
      }
      // Removed while empty by a server that ended: made again.
      if (errno == ENOENT && records_.filename().string().starts_with(kRecordsPrefix) &&
          records_directory(records_.parent_path()) == records_)
        continue;
      if (errno != EEXIST) return;
    }
  }

 private:
  void drop() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  const std::filesystem::path& records_;
  std::string prefix_;
  std::filesystem::path path_;
};

// Removes the temporaries of `name` in `dir` whose writers are gone (killed
// between linking and renaming): our own regular files only.
void remove_dead_writers_temporaries(const std::filesystem::path& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const auto pid = writer_of_temporary(e->d_name, name);
    if (!pid || !writer_gone(*pid)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

namespace {

// The start time a record's name gives its writer (".write-<pid>.<start>.
// <random>"); nothing for a record named before it carried one, or 0.
std::optional<std::uint64_t> recorded_start(std::string_view record, std::size_t prefix = kRecordPrefix.size()) {
  record.remove_prefix(prefix);
  const std::size_t first = record.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = record.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto started = parse_u64(record.substr(first + 1, second - first - 1));
  return started && *started != 0 ? started : std::nullopt;
}

// Removes the temporary of one record when its writer is gone (or is this
// process): whether the temporary is gone, so the record may go too.
bool remove_temporary_of(const std::filesystem::path& temp, std::optional<std::uint64_t> started) {
  const std::string entry = temp.filename().string();
  const auto name = target_of_temporary(entry);
  const auto pid = name ? writer_of_temporary(entry, *name) : std::nullopt;
  if (!pid) return true;  // names nothing of ours
  if (*pid != ::getpid() && !writer_gone(*pid, started)) return false;
  const int parent = ::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return errno == ENOENT;
  bool gone = true;
  struct stat st{};
  if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) gone = ::unlinkat(parent, entry.c_str(), 0) == 0;
  } else {
    gone = errno == ENOENT;
  }
  ::close(parent);
  return gone;
}

}  // namespace

namespace {

// Gives the file of a mode record (".mode-<octal>-<pid>.<start>.<random>")
// the mode its writer was killed before setting: only while the file is
// still ours at the 0600 it was renamed in with. Whether the record may go.
bool restore_recorded_mode(int dfd, std::string_view record) {
  std::string_view rest = record.substr(kModeRecordPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 5) return true;
  mode_t mode = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '7') return true;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  const std::size_t prefix = kModeRecordPrefix.size() + dash + 1;
  rest.remove_prefix(dash + 1);
  const std::size_t dot = rest.find('.');
  const auto pid = parse_u64(rest.substr(0, dot));
  if (!pid || *pid == 0 || *pid > 99999999) return true;
  if (static_cast<pid_t>(*pid) != ::getpid() && !writer_gone(static_cast<pid_t>(*pid), recorded_start(record, prefix)))
    return false;
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlinkat(dfd, std::string(record).c_str(), target.data(), target.size() - 1);
  if (n <= 0) return true;
  const int fd = ::open(target.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600)
    (void)::fchmod(fd, mode);
  ::close(fd);
  return true;
}

}  // namespace

void remove_recorded_temporaries(const std::filesystem::path& dir) noexcept {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  std::vector<std::string> done;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view record(e->d_name);
    if (record.starts_with(kModeRecordPrefix)) {
      if (restore_recorded_mode(dfd, record)) done.emplace_back(record);
      continue;
    }
    if (!record.starts_with(kRecordPrefix)) continue;
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlinkat(dfd, e->d_name, target.data(), target.size() - 1);
    if (n <= 0) continue;
    const std::filesystem::path temp(std::string(target.data(), static_cast<std::size_t>(n)));
    if (remove_temporary_of(temp, recorded_start(record))) done.emplace_back(record);
  }
  for (const std::string& record : done) ::unlinkat(dfd, record.c_str(), 0);
  ::closedir(d);
}

std::filesystem::path records_directory_path(const std::filesystem::path& temp_parent) {
  return temp_parent / (std::string(kRecordsPrefix) + std::to_string(::geteuid()));
}

std::filesystem::path records_directory(const std::filesystem::path& temp_parent, Make make) {
  const std::filesystem::path dir = records_directory_path(temp_parent);
  if (make == Make::yes && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Another user may have made it first, in a shared temporary directory.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return {};
  return dir;
}

void remove_temporaries_recorded_for(const std::filesystem::path& dir) noexcept {
  // Through "..": `dir` may be a descriptor's path (/proc/self/fd/N).
  const std::filesystem::path beside = dir / ".." / (std::string(kRecordsPrefix) + std::to_string(::geteuid()));
  struct stat st{};
  if (::lstat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    remove_recorded_temporaries(beside);
  remove_recorded_temporaries(dir);
}

void remove_directory(const std::filesystem::path& dir) noexcept {
  remove_temporaries_recorded_for(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

vorn::Result<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                                  mode_t mode, const std::filesystem::path& records) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const std::string name = target.filename().string();
  remove_dead_writers_temporaries(dir, name);
  // The new content is written into a file nothing names: a writer killed
  // before the rename leaves nothing behind. It gets a name only for the
  // rename, and a named temporary only where the file system has no
  // unnamed files.
  std::filesystem::path temp;
  TemporaryRecord record(records);
  // Only its writer may read the new content until it has its place: the
  // mode goes on the file once it is the target.
  constexpr mode_t kPrivate = 0600;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivate);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return std::unexpected(io_error("cannot create a temporary file in " + dir.string(), errno));
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / temporary_name(name);
    record.name(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error("cannot create " + temp.string(), errno));
  }
  if (fd < 0) return std::unexpected(io_error("cannot create a temporary file in " + dir.string(), EEXIST));
  auto fail = [&](std::string what, int err) {
    if (fd >= 0) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    return std::unexpected(io_error(std::move(what), err));
  };
  const auto shown = [&] { return temp.empty() ? "a temporary file in " + dir.string() : temp.string(); };
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + shown(), n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before it takes the target's place: a crash after the rename
  // must not leave the target empty.
  if (::fsync(fd) != 0) return fail("cannot write " + shown(), errno);
  if (temp.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100 && temp.empty(); ++attempt) {
      std::filesystem::path candidate = dir / temporary_name(name);
      record.name(candidate);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp = std::move(candidate);
      } else if (errno != EEXIST) {
        return fail("cannot link a temporary file in " + dir.string(), errno);
      }
    }
    if (temp.empty()) return fail("cannot link a temporary file in " + dir.string(), EEXIST);
  }
  // The file goes in at 0600 and takes its mode just after: a writer
  // killed in between leaves a record, and whoever sweeps it sets the mode.
  TemporaryRecord mode_record(records, mode_record_prefix(mode));
  if ((mode & 07777) != kPrivate) mode_record.name(target);
  if (::renameat(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str()) != 0)
    return fail("cannot rename " + temp.string(), errno);
  // The caller's mode, exactly (the umask narrowed the one it was made
  // with); the new content is in place whether or not it can be set.
  (void)::fchmod(fd, mode);
  ::close(fd);
  return {};
}

}  // namespace vorn::dev_mcp
