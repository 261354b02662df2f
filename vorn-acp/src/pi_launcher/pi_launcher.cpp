/*
 * Prepares a private directory holding a shell script that starts pi with a system prompt and a
 * skills path, and deletes it when its owner goes away. The directory is handed to an override
 * object before anything is written into it, so each later error return cleans up through the
 * destructor. Paths are quoted for the shell before they enter the script. A non-empty directory_
 * marks ownership: a move empties it in the source, and removal does nothing once it is empty.
 */
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/stat.h>

#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/config/identity.hpp"

namespace vorn::acp {

namespace {

namespace log = platform::log;
constexpr std::string_view kPiLauncherLogTarget = "vorn_acp::pi_launcher";

PiLaunchError os_error(const std::filesystem::path& path, std::string_view what, int err) {
  return PiLaunchError{std::string(what) + " " + path.string() + ": " + std::strerror(err), err};
}

}  // namespace

vorn::Result<std::string, PiLaunchError> shell_quote(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!platform::text::is_valid_utf8(text)) {
    return std::unexpected(PiLaunchError{"Pi launcher paths must be valid UTF-8", EINVAL});
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes in sh, so the quote closes, a double-quoted '
      // follows and a new quote opens: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

vorn::Result<void, PiLaunchError> write_private_file(const std::filesystem::path& path, std::string_view content,
                                                     bool executable) {
  const mode_t mode = executable ? 0700 : 0600;
  // An existing file or symbolic link at the path makes this fail with EEXIST, so nothing already
  // there is overwritten or followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(path, "failed to create", errno));
  auto fail = [&](std::string_view what) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_error(path, what, e));
  };
  // The umask may have taken bits away; the mode is part of the contract.
  if (::fchmod(fd, mode) != 0) return fail("failed to set the mode of");
  std::size_t off = 0;
  while (off < content.size()) {
    // write may accept fewer bytes than asked: if 4 of 10 go out, off becomes 4 and the next round
    // sends the other 6. Empty content skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("failed to flush");
  if (::close(fd) != 0) return std::unexpected(os_error(path, "failed to close", errno));
  return {};
}

vorn::Result<PiLaunchOverride::Prepared, PiLaunchError> PiLaunchOverride::prepare(
    std::string_view agent_command, std::optional<std::string> system_prompt, const std::filesystem::path& skills_path,
    bool env_has_pi_command) {
  if (config::normalize_agent_command_identity(agent_command) != "pi-acp") {
    return Prepared{std::nullopt, std::move(system_prompt)};
  }
  if (env_has_pi_command) {
    return std::unexpected(
        PiLaunchError{"PI_ACP_PI_COMMAND is managed by Vorn; unset it before starting a managed Pi agent", EEXIST});
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(PiLaunchError{"no temporary directory: " + ec.message(), ec.value()});
  auto dir =
      tmp / ("vorn-acp-pi-launcher-" + std::to_string(::getpid()) + "-" + platform::uuid::Uuid::v4().to_string());
  // mkdir must succeed before an override takes the path; with a name already in use, the override
  // would otherwise delete a directory this call did not create.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error(dir, "failed to create", errno));
  PiLaunchOverride o(dir);  // from here on, a failure removes the directory
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(dir, "failed to set the mode of", errno));

  std::string flag;
  if (system_prompt) {
    auto file = dir / "SYSTEM.md";
    if (auto w = write_private_file(file, *system_prompt, false); !w) return std::unexpected(w.error());
    auto quoted = shell_quote(file);
    if (!quoted) return std::unexpected(quoted.error());
    flag = " --system-prompt " + *quoted;
  }
  auto program = shell_quote("pi");
  auto skills = shell_quote(skills_path);
  if (!skills) return std::unexpected(skills.error());
  // exec replaces the shell with pi, and "$@" passes the caller's arguments on unsplit. With a
  // prompt and skills in /s the line reads: exec 'pi' --system-prompt '/d/SYSTEM.md' --skill '/s'
  // "$@".
  const std::string script = "#!/bin/sh\nexec " + *program + flag + " --skill " + *skills + " \"$@\"\n";
  o.launcher_ = dir / "pi-with-vorn-context";
  if (auto w = write_private_file(o.launcher_, script, true); !w) return std::unexpected(w.error());
  return Prepared{std::move(o), std::nullopt};
}

// A plain move leaves the source path unspecified; exchange makes it empty, so the source's
// destructor deletes nothing.
PiLaunchOverride::PiLaunchOverride(PiLaunchOverride&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), launcher_(std::exchange(other.launcher_, {})) {}

PiLaunchOverride& PiLaunchOverride::operator=(PiLaunchOverride&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, since its path is about to be overwritten.
    remove();
    directory_ = std::exchange(other.directory_, {});
    launcher_ = std::exchange(other.launcher_, {});
  }
  return *this;
}

PiLaunchOverride::~PiLaunchOverride() { remove(); }

void PiLaunchOverride::remove() noexcept {
  if (directory_.empty()) return;
  // The error_code form does not report file system errors by throwing, which would end the
  // program in this noexcept function.
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kPiLauncherLogTarget, "failed to remove temporary Pi launcher",
              {{"path", directory_.string()}, {"error", ec.message()}});
  }
  directory_.clear();
}

}  // namespace vorn::acp
