// A fault shim for the interop tests, preloaded into one program run
// (LD_PRELOAD): it counts the calls that change a file (write, truncate,
// allocate, sync, link, rename, unlink, chmod, create, close) and, at the
// chosen one, fails it with an errno (once, or from then on) or stops the
// process with SIGSTOP just before or just after it, so a test can kill the
// process at that very step. Chosen by the environment:
//
//   VORN_FAULT_AT=N        the Nth counted call (1-based); 0 or unset: none
//   VORN_FAULT_ERRNO=E     fail it with errno E (28 ENOSPC, 5 EIO)
//   VORN_FAULT_STICKY=1    ... and every counted call after it
//   VORN_FAULT_STOP=before|after   stop instead of failing
//   VORN_FAULT_UNDER=DIR   count only calls on paths under DIR (an fd's
//                          path is what /proc/self/fd names)
//   VORN_FAULT_LOG=FILE    append "N op path" for every counted call
//   VORN_FAULT_READS=1     count the reads of files (read, pread, readv,
//                          preadv) instead of the calls that change one
//   VORN_FAULT_LOOKS=1     count the looks at paths (stat, lstat) instead
//
// The variables and LD_PRELOAD are taken out of the environment at start,
// so the programs this one starts run without the shim. The real calls are
// made as raw system calls: no symbol lookup, so the shim works the same
// under the sanitizers' interceptors (which call through to the next
// definition, this one).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>

enum stop_kind { STOP_NONE, STOP_BEFORE, STOP_AFTER };

static struct {
  int ready;
  long at;
  int err;
  int sticky;
  enum stop_kind stop;
  char under[4096];
  size_t under_len;
  int log_fd;
  int kind;  // what is counted: 0 changes, 1 reads, 2 looks
  long count;
} cfg = {.log_fd = -1};

static void load_config(void) {
  if (__atomic_load_n(&cfg.ready, __ATOMIC_ACQUIRE)) return;
  const char* at = getenv("VORN_FAULT_AT");
  const char* err = getenv("VORN_FAULT_ERRNO");
  const char* sticky = getenv("VORN_FAULT_STICKY");
  const char* stop = getenv("VORN_FAULT_STOP");
  const char* under = getenv("VORN_FAULT_UNDER");
  const char* log = getenv("VORN_FAULT_LOG");
  const char* reads = getenv("VORN_FAULT_READS");
  const char* looks = getenv("VORN_FAULT_LOOKS");
  cfg.at = at ? atol(at) : 0;
  cfg.err = err ? atoi(err) : EIO;
  cfg.sticky = sticky && strcmp(sticky, "1") == 0;
  cfg.kind = looks && strcmp(looks, "1") == 0 ? 2 : reads && strcmp(reads, "1") == 0 ? 1 : 0;
  cfg.stop = !stop                         ? STOP_NONE
             : strcmp(stop, "before") == 0 ? STOP_BEFORE
             : strcmp(stop, "after") == 0  ? STOP_AFTER
                                           : STOP_NONE;
  if (under && strlen(under) < sizeof cfg.under - 1) {
    strcpy(cfg.under, under);
    cfg.under_len = strlen(under);
  }
  if (log) cfg.log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  __atomic_store_n(&cfg.ready, 1, __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void fault_start(void) {
  load_config();
  static const char* const names[] = {"LD_PRELOAD",      "VORN_FAULT_AT",    "VORN_FAULT_ERRNO", "VORN_FAULT_STICKY",
                                      "VORN_FAULT_STOP", "VORN_FAULT_UNDER", "VORN_FAULT_LOG",
                                      "VORN_FAULT_READS", "VORN_FAULT_LOOKS"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) unsetenv(names[i]);
}

static int under_filter(const char* path) {
  if (cfg.under_len == 0) return 1;
  if (path == NULL) return 0;
  return strncmp(path, cfg.under, cfg.under_len) == 0 && (path[cfg.under_len] == '/' || path[cfg.under_len] == '\0');
}

// The absolute path of `path` relative to `dirfd` (as far as the shim needs
// it: only to match the filter and to log).
static void path_at(int dirfd, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/' || (dirfd == AT_FDCWD && path[0] == '\0')) {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (syscall(SYS_getcwd, base, sizeof base) < 0) return;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const long n = syscall(SYS_readlinkat, AT_FDCWD, link, base, sizeof base - 1);
    if (n < 0) return;
    base[n] = '\0';
  }
  snprintf(out, size, "%s/%s", base, path);
}

static void path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

// Only files and folders count among descriptors: the pipes and sockets a
// program talks through are no disk.
static int regular_fd(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// Whether this call is one the shim acts on; counts it and logs it.
// Returns 0 to go on, -1 to fail with errno set; stops the process where
// asked (`*stop_after` tells the caller to stop after the call).
static int point_of(int kind, const char* op, const char* path, int* stop_after) {
  load_config();
  *stop_after = 0;
  if (kind != cfg.kind || !under_filter(path)) return 0;
  const long n = __atomic_add_fetch(&cfg.count, 1, __ATOMIC_SEQ_CST);
  if (cfg.log_fd >= 0) {
    char line[4200];
    const int len = snprintf(line, sizeof line, "%ld %s %s\n", n, op, path ? path : "");
    if (len > 0) syscall(SYS_write, cfg.log_fd, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
  }
  if (cfg.at <= 0 || n < cfg.at) return 0;
  if (cfg.stop != STOP_NONE) {
    if (n != cfg.at) return 0;
    if (cfg.stop == STOP_BEFORE) {
      syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
      return 0;
    }
    *stop_after = 1;
    return 0;
  }
  if (n == cfg.at || cfg.sticky) {
    errno = cfg.err;
    return -1;
  }
  return 0;
}

static int point(const char* op, const char* path, int* stop_after) { return point_of(0, op, path, stop_after); }

static void after(int stop_after) {
  if (stop_after) syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
}

// A raw system call, which returns -1 with errno set as the C library's
// wrappers do.
#define RAW(...) syscall(__VA_ARGS__)

#define FD_POINT(op, fd, fail_value)                        \
  int stop_after = 0;                                       \
  if (regular_fd(fd)) {                                     \
    char p_[4096];                                          \
    path_of_fd(fd, p_, sizeof p_);                          \
    if (point(op, p_, &stop_after) != 0) return fail_value; \
  }

#define PATH_POINT(op, dirfd, path, fail_value)             \
  int stop_after = 0;                                       \
  {                                                         \
    char p_[4096];                                          \
    path_at(dirfd, path, p_, sizeof p_);                    \
    if (point(op, p_, &stop_after) != 0) return fail_value; \
  }

#define READ_POINT(op, fd, fail_value)                                 \
  int stop_after = 0;                                                  \
  if (regular_fd(fd)) {                                                \
    char p_[4096];                                                     \
    path_of_fd(fd, p_, sizeof p_);                                     \
    if (point_of(1, op, p_, &stop_after) != 0) return fail_value;      \
  }

// Looks are counted only when asked for: they are many, and most are not
// at a path of the run's files.
#define LOOK_POINT(op, path, fail_value)                                \
  int stop_after = 0;                                                  \
  load_config();                                                       \
  if (cfg.kind == 2) {                                                 \
    char p_[4096];                                                     \
    path_at(AT_FDCWD, path, p_, sizeof p_);                            \
    if (point_of(2, op, p_, &stop_after) != 0) return fail_value;      \
  }

int stat(const char* path, struct stat* st) {
  LOOK_POINT("stat", path, -1);
  const int r = (int)RAW(SYS_newfstatat, AT_FDCWD, path, st, 0);
  after(stop_after);
  return r;
}
int stat64(const char* path, struct stat64* st) __attribute__((alias("stat")));

int lstat(const char* path, struct stat* st) {
  LOOK_POINT("lstat", path, -1);
  const int r = (int)RAW(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
  after(stop_after);
  return r;
}
int lstat64(const char* path, struct stat64* st) __attribute__((alias("lstat")));

ssize_t read(int fd, void* buf, size_t count) {
  READ_POINT("read", fd, -1);
  const ssize_t r = RAW(SYS_read, fd, buf, count);
  after(stop_after);
  return r;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  READ_POINT("pread", fd, -1);
  const ssize_t r = RAW(SYS_pread64, fd, buf, count, offset);
  after(stop_after);
  return r;
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) __attribute__((alias("pread")));

ssize_t readv(int fd, const struct iovec* iov, int iovcnt) {
  READ_POINT("readv", fd, -1);
  const ssize_t r = RAW(SYS_readv, fd, iov, iovcnt);
  after(stop_after);
  return r;
}

ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  READ_POINT("preadv", fd, -1);
  const ssize_t r = RAW(SYS_preadv, fd, iov, iovcnt, offset, 0);
  after(stop_after);
  return r;
}
ssize_t preadv64(int fd, const struct iovec* iov, int iovcnt, off_t offset) __attribute__((alias("preadv")));

ssize_t write(int fd, const void* buf, size_t count) {
  FD_POINT("write", fd, -1);
  const ssize_t r = RAW(SYS_write, fd, buf, count);
  after(stop_after);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  FD_POINT("pwrite", fd, -1);
  const ssize_t r = RAW(SYS_pwrite64, fd, buf, count, offset);
  after(stop_after);
  return r;
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  FD_POINT("writev", fd, -1);
  const ssize_t r = RAW(SYS_writev, fd, iov, iovcnt);
  after(stop_after);
  return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  FD_POINT("pwritev", fd, -1);
  const ssize_t r = RAW(SYS_pwritev, fd, iov, iovcnt, offset, 0);
  after(stop_after);
  return r;
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset) __attribute__((alias("pwritev")));

int ftruncate(int fd, off_t length) {
  FD_POINT("ftruncate", fd, -1);
  const int r = (int)RAW(SYS_ftruncate, fd, length);
  after(stop_after);
  return r;
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int truncate(const char* path, off_t length) {
  PATH_POINT("truncate", AT_FDCWD, path, -1);
  const int r = (int)RAW(SYS_truncate, path, length);
  after(stop_after);
  return r;
}
int truncate64(const char* path, off_t length) __attribute__((alias("truncate")));

int fsync(int fd) {
  FD_POINT("fsync", fd, -1);
  const int r = (int)RAW(SYS_fsync, fd);
  after(stop_after);
  return r;
}

int fdatasync(int fd) {
  FD_POINT("fdatasync", fd, -1);
  const int r = (int)RAW(SYS_fdatasync, fd);
  after(stop_after);
  return r;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  FD_POINT("fallocate", fd, -1);
  const int r = (int)RAW(SYS_fallocate, fd, mode, offset, len);
  after(stop_after);
  return r;
}
int fallocate64(int fd, int mode, off_t offset, off_t len) __attribute__((alias("fallocate")));

int posix_fallocate(int fd, off_t offset, off_t len) {
  int stop_after = 0;
  if (regular_fd(fd)) {
    char p[4096];
    path_of_fd(fd, p, sizeof p);
    if (point("posix_fallocate", p, &stop_after) != 0) return errno;
  }
  const long r = syscall(SYS_fallocate, fd, 0, offset, len);
  after(stop_after);
  return r < 0 ? errno : 0;
}
int posix_fallocate64(int fd, off_t offset, off_t len) __attribute__((alias("posix_fallocate")));

int msync(void* addr, size_t length, int flags) {
  int stop_after = 0;
  if (point("msync", cfg.under_len ? cfg.under : "", &stop_after) != 0) return -1;
  const int r = (int)RAW(SYS_msync, addr, length, flags);
  after(stop_after);
  return r;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  PATH_POINT("linkat", newdirfd, newpath, -1);
  const int r = (int)RAW(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags);
  after(stop_after);
  return r;
}

int link(const char* oldpath, const char* newpath) {
  PATH_POINT("link", AT_FDCWD, newpath, -1);
  const int r = (int)RAW(SYS_linkat, AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
  after(stop_after);
  return r;
}

int symlinkat(const char* target, int newdirfd, const char* linkpath) {
  PATH_POINT("symlinkat", newdirfd, linkpath, -1);
  const int r = (int)RAW(SYS_symlinkat, target, newdirfd, linkpath);
  after(stop_after);
  return r;
}

int symlink(const char* target, const char* linkpath) { return symlinkat(target, AT_FDCWD, linkpath); }

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  PATH_POINT("rename", newdirfd, newpath, -1);
  const int r = (int)RAW(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
  after(stop_after);
  return r;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) { return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  PATH_POINT("unlink", dirfd, path, -1);
  const int r = (int)RAW(SYS_unlinkat, dirfd, path, flags);
  after(stop_after);
  return r;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  PATH_POINT("mkdir", dirfd, path, -1);
  const int r = (int)RAW(SYS_mkdirat, dirfd, path, mode);
  after(stop_after);
  return r;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int fchmod(int fd, mode_t mode) {
  FD_POINT("fchmod", fd, -1);
  const int r = (int)RAW(SYS_fchmod, fd, mode);
  after(stop_after);
  return r;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  PATH_POINT("chmod", dirfd, path, -1);
  (void)flags;
  const int r = (int)RAW(SYS_fchmodat, dirfd, path, mode);
  after(stop_after);
  return r;
}

int chmod(const char* path, mode_t mode) { return fchmodat(AT_FDCWD, path, mode, 0); }

// Opens that create a file count; others pass untouched.
static int creates(int flags) { return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE; }

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (creates(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    PATH_POINT((flags & __O_TMPFILE) == __O_TMPFILE ? "open-unnamed" : "open-create", dirfd, path, -1);
    const int r = (int)RAW(SYS_openat, dirfd, path, flags, mode);
    after(stop_after);
    return r;
  }
  return (int)RAW(SYS_openat, dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (creates(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int creat(const char* path, mode_t mode) { return openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// A close counts where the file was open for writing (where a late write
// error shows).
int close(int fd) {
  const long flags = syscall(SYS_fcntl, fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && regular_fd(fd)) {
    FD_POINT("close", fd, (RAW(SYS_close, fd), -1));
    const int r = (int)RAW(SYS_close, fd);
    after(stop_after);
    return r;
  }
  return (int)RAW(SYS_close, fd);
}
