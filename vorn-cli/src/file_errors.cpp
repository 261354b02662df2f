/*
 * Turns failed file operations into CliErrors that name the path and the reason. For writes, the
 * step that failed picks the wording. For reads and existence checks, ENOENT is split off as an
 * ordinary result, so callers can tell a missing file from one that could not be examined.
 */
#include "vorn-cli/src/file_errors.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace vorn::cli {

CliError write_failure(const std::string& path, const platform::fs::WriteError& error) {
  using platform::fs::WriteStep;
  const std::string reason = error.reason();
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // WriteStep gains a value.
  switch (error.step) {
    case WriteStep::open:
      return CliError::other("could not open " + path + ": " + reason);
    case WriteStep::create:
      // The file is only ever replaced whole, so its folder must take a new
      // file even where the file itself could be written in place.
      return CliError::other("could not open " + path + ": it is replaced through a new file in " + error.dir +
                             ", which that folder refuses: " + reason);
    case WriteStep::secure:
      return CliError::other("could not secure " + path + ": " + reason);
    // At this step the new contents are already in place, so a caller must not read this error as
    // "the old file is still there".
    case WriteStep::sync:
      return CliError::other("could not write " + path + ": it was written, but its folder " + error.dir +
                             " could not be flushed to disk (" + reason + "), so a crash may undo the write");
    // Both steps share the general wording after the switch.
    case WriteStep::write:
    case WriteStep::rename:
      break;
  }
  return CliError::other("could not write " + path + ": " + reason);
}

Result<std::optional<std::string>> read_user_file(const std::string& path, std::uint64_t limit,
                                                  platform::fs::Links links) {
  auto text = platform::fs::read_regular_file(path, limit, links);
  if (text) return std::optional<std::string>(std::move(*text));
  const auto& error = text.error();
  // Both conditions count: ENOENT reported by any step other than the open stays an error.
  if (error.failure == platform::fs::BoundedReadFailure::open && error.err == ENOENT) return std::nullopt;
  return std::unexpected(CliError::other("could not read " + path + ": " + error.reason(limit)));
}

Result<bool> user_file_exists(const std::string& path, platform::fs::Links links) {
  struct stat st{};
  // For a dangling link, stat fails with ENOENT and the answer is false, while lstat sees the link
  // itself and the answer is true.
  const int looked = links == platform::fs::Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked == 0) return true;
  // Copied at once, because building the message below may allocate and change errno.
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(CliError::other("could not read " + path + ": " + platform::fs::os_error_reason(err)));
}

}  // namespace vorn::cli
