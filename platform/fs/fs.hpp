#pragma once
// Reading and writing whole files, with the operating system's reason on
// failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/result/result.hpp"

namespace vorn::platform::fs {

// "No such file or directory (os error 2)": the system's text and number,
// the way users of these tools see it everywhere.
std::string os_error_reason(int err);

// The whole file as UTF-8 text. Failure: the OS reason, or "stream did not
// contain valid UTF-8". The path is not part of the message.
[[nodiscard]] vorn::Result<std::string, std::string> read_text_file(const std::string& path);

// Fills `out` from the descriptor until it is full or the file ends,
// retrying interrupted reads: the number of bytes, or errno. Nothing is
// copied elsewhere, so a caller reading a secret wipes `out` alone.
[[nodiscard]] vorn::Result<std::size_t, int> read_up_to(int fd, std::span<char> out);

// Writes every byte to the descriptor, retrying interrupted and short
// writes; errno on failure.
[[nodiscard]] vorn::Result<void, int> write_all(int fd, std::string_view bytes);

// Creates the file (mode 0666 less the umask) or replaces its whole content
// with `bytes`; missing parent directories are not created. errno on failure.
[[nodiscard]] vorn::Result<void, int> write_file(const std::string& path, std::string_view bytes);

// ---- files that matter ----------------------------------------------------

// Where an atomic replacement failed, so callers can word their message.
enum class WriteStep {
  open,    // the file is there and may not be written (its mode, a read-only
           // file system), or is no regular file: what a plain open says
  create,  // the new file could not be made in the file's folder
  secure,  // its mode could not be set
  write,   // writing or flushing it failed
  rename,  // it could not take the file's place
  sync,    // it took the file's place, but its folder could not be flushed
           // to disk: a crash may undo the replacement
};

struct WriteError {
  WriteStep step;
  int err = 0;
  std::string dir;           // the folder the new file is made in
  bool not_regular = false;  // open: a FIFO, device or socket

  // "not a regular file" or the OS reason.
  std::string reason() const;
};

// Replaces `path` with `bytes` so that a crash leaves either the old file or
// the new one, never half of either, and nothing a later run cannot find:
// the bytes go into an unnamed file in the folder (O_TMPFILE), written,
// fsynced and given its name only to be renamed over the target, then the
// directory is fsynced. Where the file system has no unnamed files, a named
// one is used; its name (".<name>.<pid>.<random>.tmp") lets the next write
// to the same file remove what a killed writer left. A folder that cannot be
// flushed after the rename is reported (step sync). `mode` is set exactly
// (the umask does not narrow it); the target's old mode is not kept.
// Otherwise it goes as a plain open for writing would: a link is followed
// and the file it names replaced (created when the link dangles), a file
// that may not be written is refused (open), and so is one that is no
// regular file, before anything is made.
[[nodiscard]] vorn::Result<void, WriteError> write_file_atomic(const std::string& path, std::string_view bytes,
                                                               mode_t mode = 0600);

// A replacement of a file whose content is known only later (it holds a key
// still to be minted): the new file is made beside the target now and its
// room taken, so that a full or read-only file system refuses before the
// content exists rather than after. The file is unnamed until commit, as
// write_file_atomic's is (named where the file system has no unnamed
// files), and holds `room` bytes of zeros. Destroyed without a commit or a
// keep, it is gone.
class Reservation {
 public:
  Reservation(int fd, std::string temp, std::string target, std::string dir, std::uint64_t room);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  std::uint64_t room() const { return room_; }
  // The file the commit replaces: the target with its links followed.
  const std::string& target() const { return target_; }

  // The folder the new file is made in.
  const std::string& dir() const { return dir_; }

  // Writes `bytes` into the file (taking more room when they need it, which
  // can fail), fsyncs it and renames it over the target, then fsyncs the
  // folder (step sync when that fails: the target is replaced by then).
  // After a failure before the rename the file is still held, and a later
  // commit may try again.
  [[nodiscard]] vorn::Result<void, WriteError> commit(std::string_view bytes);

 private:
  void release();

  int fd_ = -1;
  std::string temp_;
  std::string target_;
  std::string dir_;
  std::uint64_t room_ = 0;
};

// Makes the reservation for replacing `path` (a link followed, as
// write_file_atomic does) with content of at most `room` bytes, mode `mode`
// exactly. Refused as write_file_atomic would refuse (open, create), and
// with step write when the room cannot be taken (ENOSPC, EDQUOT).
[[nodiscard]] vorn::Result<Reservation, WriteError> reserve_replacement(const std::string& path, std::uint64_t room,
                                                                        mode_t mode = 0600);

// A file of its own for content that must not be lost once it exists (a
// key a service has just minted, which nothing can make again): made, named,
// given its room and flushed to disk, folder included, before the content
// exists, so that putting the content in needs no system call a full or
// failing disk could refuse. Its room holds `pad` bytes (a blank, which the
// file's format reads as nothing): content shorter than the room leaves
// padding after it. The holder keeps the file locked (flock): a file of
// padding alone that nobody holds is what a killed holder left before it
// had content, and the next make_kept_file of that name takes its place.
// Destroyed with nothing put in it, the file is removed; with content, it
// stays until discard().
class KeptFile {
 public:
  KeptFile(int fd, std::string path, std::string dir, char* map, std::uint64_t room, char pad);
  KeptFile(KeptFile&& other) noexcept;
  KeptFile& operator=(KeptFile&& other) noexcept;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile();

  const std::string& path() const { return path_; }
  std::uint64_t room() const { return room_; }

  // Puts `bytes` at the start of the file, in place of what was put before.
  // Bytes that fit the room are stored through the file's mapping, with no
  // system call; more take more room first, padding the file out to their
  // size, which can fail (errno), the file then holding what it held. They
  // are copied over the earlier content in place: a holder killed in the
  // copy leaves the start the two share whole, so content that must
  // survive a second put goes first in both.
  [[nodiscard]] vorn::Result<void, int> put(std::string_view bytes);
  // Flushes what was put to disk (errno when that fails: the content is in
  // the file for every reader, but may not survive a crash), then cuts the
  // padding off where it can.
  [[nodiscard]] vorn::Result<void, int> flush();
  // Removes the file, its content being safe elsewhere now: errno of the
  // removal (which is not flushed: a crash that undoes it leaves a copy).
  [[nodiscard]] vorn::Result<void, int> discard();

 private:
  friend vorn::Result<KeptFile, WriteError> make_kept_file(const std::string& dir, std::string_view name,
                                                           std::uint64_t room, char pad);
  void release() noexcept;

  int fd_ = -1;
  std::string path_;
  std::string dir_;
  char* map_ = nullptr;
  std::uint64_t mapped_ = 0;
  std::uint64_t room_ = 0;
  std::uint64_t used_ = 0;
  char pad_ = ' ';
  bool holds_content_ = false;
};

// Makes the kept file `name` in `dir` ("name-2", "name-3", ... when a file
// of that name is there), mode 0600, with `room` bytes of `pad`. Refused
// before anything is left: the file cannot be made (create), its mode set
// (secure), its room taken, written or flushed, folder included (write).
[[nodiscard]] vorn::Result<KeptFile, WriteError> make_kept_file(const std::string& dir, std::string_view name,
                                                                std::uint64_t room, char pad = ' ');

// What write_file_atomic would refuse before writing a byte: the file (a
// link followed) is there and may not be written or is no regular file
// (open), or its folder does not let a new file be made there (create).
// Nothing is created or changed.
[[nodiscard]] vorn::Result<void, WriteError> check_replaceable(const std::string& path);

// Creates `dir` and every missing ancestor; the directories it creates get
// `mode` exactly (the umask does not widen or narrow it), existing ones are
// left as they are. Fails with errno and the directory that failed.
struct DirError {
  std::string dir;
  int err = 0;
};
[[nodiscard]] vorn::Result<void, DirError> create_directories(const std::string& dir, mode_t mode);

// A regular file read with a bound, for files named by untrusted input: the
// last component is not followed as a symbolic link (unless `links` says
// so), FIFOs, devices, sockets and directories are refused before any read
// (so none can block or stream without end), and at most `limit` + 1 bytes
// are read.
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

// Whether a symbolic link as the last component is refused (ELOOP) or
// followed to the file it names, which must then be a regular file.
enum class Links { refuse, follow };

// Whether the path is looked at before it is opened (`first`), or the caller
// has just found it a regular file (`done`, saving a look when many files
// are read): what is opened is checked either way, and so is a link as the
// last component.
enum class Look { first, done };

[[nodiscard]] vorn::Result<std::string, BoundedReadError> read_regular_file(const std::string& path,
                                                                            std::uint64_t limit,
                                                                            Links links = Links::refuse,
                                                                            Look look = Look::first);
// The same into `out`, whose room is kept from file to file: a reader of
// many files allocates once. `out` is unspecified after a failure.
[[nodiscard]] vorn::Result<void, BoundedReadError> read_regular_file_into(const std::string& path, std::uint64_t limit,
                                                                          std::string& out, Links links = Links::refuse,
                                                                          Look look = Look::first);

}  // namespace vorn::platform::fs
