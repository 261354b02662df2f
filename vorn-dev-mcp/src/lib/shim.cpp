/*
 * Builds a directory of links to one executable and turns an agent's key into a key file plus
 * numbered git configuration variables. Shim::install takes the key out of the process environment
 * and hands it, with PATH, to install_in, which makes the directory and links, checks the path,
 * and then calls write_keyfile and build_git_env in that order. Trouble with the directory, a link
 * or the path is returned as an error, while trouble with the key only prints a warning and leaves
 * the git variables empty.
 */
#include "vorn-dev-mcp/src/lib/shim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include <sys/stat.h>
#include <unicode/uchar.h>

#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"

namespace vorn::dev_mcp {

namespace text = platform::text;

namespace {

// The line is put together first and goes out in one fwrite, so output from other threads cannot
// land between its parts.
void warn(std::string_view line) {
  std::string out = "vorn-dev-mcp: warning: ";
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Text that is not valid UTF-8 counts as unset, so the callers below fall back to their defaults.
std::optional<std::string> valid_text(std::optional<std::string> value) {
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

vorn::Result<std::filesystem::path, IoError> running_executable() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(io_error("cannot find the path of the running executable", errno));
    // readlink adds no terminator and does not report truncation. A result that fills the buffer
    // may therefore be cut off, and the call is repeated with twice the room, 8192 bytes after
    // 4096.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Control characters, invisible format characters such as U+200B, and the angle brackets that git
// puts around the email in an identity.
bool removed_from_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == U'<' || c == U'>') return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string strip_piece(std::string_view piece) {
  std::string out;
  while (!piece.empty()) {
    const auto d = text::decode_utf8(piece);
    if (!removed_from_name(d.value)) out.append(piece.substr(0, d.length));
    piece.remove_prefix(d.length);
  }
  return out;
}

// Also true for an empty name. A byte above 127 is not in the list, so a name in a non-Latin
// script passes. Git refuses a name made up only of characters it strips.
bool only_punctuation(std::string_view name) {
  for (unsigned char c : name) {
    if (c <= 32) continue;
    if (std::string_view("\"',:;<>\\").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// from_chars takes no leading plus, so one is removed by hand. It refuses a minus for an unsigned
// type and reports overflow, and the check of `end` rejects trailing text such as "3x".
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string email_domain(const std::optional<std::string>& relay_url) {
  if (!relay_url) return "vorn";
  std::string_view rest = *relay_url;
  for (std::string_view prefix : {"https://", "http://", "wss://", "ws://"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // The slash is cut before the colon, and a missing separator leaves the text whole, as find then
  // returns npos. "relay.example:443/x" becomes "relay.example:443" and then "relay.example".
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty() || rest.starts_with("localhost") || rest.starts_with("127.")) return "vorn";
  return std::string(rest);
}

std::string git_user_name(const std::optional<std::string>& display_name, std::string_view npub) {
  if (!display_name) return std::string(npub);
  std::string joined;
  // Splitting comes before stripping, because tabs and line ends are control characters too:
  // stripped first, "a\tb" would become "ab" instead of "a b".
  for (std::string_view piece : text::split_white_space(*display_name)) {
    std::string kept = strip_piece(piece);
    if (kept.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += kept;
  }
  // Trimmed after the cut, since the 80th character may be a space between two words.
  std::string name(text::trim_end(text::truncate_chars(joined, 80)));
  if (name.empty() || only_punctuation(name)) return std::string(npub);
  return name;
}

std::optional<KeyInfo> write_keyfile(const std::filesystem::path& dir, std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto secret = platform::nostr::SecretKey::parse(key);
  if (!secret) {
    warn("NOSTR_PRIVATE_KEY is set but invalid (" + secret.error().message() + "); git auth/signing will be disabled");
    return std::nullopt;
  }
  KeyInfo info;
  info.public_key_hex = secret->public_key().to_hex();
  info.npub = secret->public_key().to_npub();

  const std::filesystem::path file = dir / kKeyFileName;
  // O_EXCL makes an existing file or link an error instead of writing through it. The umask can
  // take bits away from the mode given to open, so fchmod sets exactly 0600.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    warn("failed to write nostr keyfile; git auth/signing disabled");
    return std::nullopt;
  }
  std::string_view rest = key;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write continues with the remainder. A result of 0 counts as failure, as retrying it
    // could loop forever.
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) written = false;
  if (!written) {
    warn("failed to write nostr keyfile; git auth/signing disabled");
    return std::nullopt;
  }
  info.key_file = file.string();
  if (!text::is_valid_utf8(info.key_file)) {
    warn("tempdir path is not valid UTF-8; git auth/signing disabled");
    return std::nullopt;
  }
  return info;
}

EnvPairs build_git_env(const KeyInfo& key, const platform::args::EnvLookup& env) {
  const std::string domain = email_domain(valid_text(env("VORN_RELAY_URL")));
  const std::string name = git_user_name(valid_text(env("VORN_ACP_DISPLAY_NAME")), key.npub);
  // Git turns the helper name "nostr" into git-credential-nostr and looks for both programs on
  // PATH, so these entries depend on the links in kShimLinks and on the shim directory being on
  // PATH.
  const std::pair<std::string_view, std::string> entries[] = {
      {"user.name", name},
      {"user.email", key.public_key_hex + "@" + domain},
      {"credential.helper", "nostr"},
      {"credential.useHttpPath", "true"},
      {"nostr.keyfile", key.key_file},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", key.public_key_hex},
  };
  constexpr std::uint64_t kEntries = std::size(entries);
  std::uint64_t base = 0;
  if (auto count = valid_text(env("GIT_CONFIG_COUNT"))) {
    // The bound keeps base + kEntries from wrapping around. With a count of 2, entries 0 and 1
    // stay, the new ones take 2 to 11 and the total becomes 12; an unusable count leaves base at
    // 0.
    if (auto parsed = parse_count(*count); parsed && *parsed <= std::numeric_limits<std::uint64_t>::max() - kEntries)
      base = *parsed;
  }
  EnvPairs out;
  out.emplace_back("GIT_CONFIG_COUNT", std::to_string(base + kEntries));
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    out.emplace_back("GIT_CONFIG_KEY_" + std::to_string(base + i), std::string(entries[i].first));
    out.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(base + i), entries[i].second);
  }
  return out;
}

vorn::Result<Shim, IoError> Shim::install_in(const std::filesystem::path& parent,
                                             const std::filesystem::path& executable,
                                             std::optional<std::string> path_env,
                                             std::optional<std::string> private_key,
                                             const platform::args::EnvLookup& env) {
  // Refers to the by-value parameter and wipes it on every return, early errors included.
  struct Wipe {
    std::optional<std::string>& key;
    ~Wipe() {
      if (key) platform::secret::secure_wipe(*key);
    }
  } wipe{private_key};
  auto dir = TempDir::create_held(parent, kShimPrefix);
  if (!dir) return std::unexpected(dir.error());
  for (std::string_view link : kShimLinks) {
    const std::filesystem::path at = dir->path() / link;
    if (::symlink(executable.c_str(), at.c_str()) != 0)
      return std::unexpected(io_error("cannot create the link " + at.string(), errno));
  }
  // A colon separates PATH entries, so such a directory would be split in two. Returning here
  // destroys `dir`, which removes the directory and its links.
  const std::string dir_text = dir->path().string();
  if (dir_text.find(':') != std::string::npos)
    return std::unexpected(
        IoError{"invalid input: the shim directory's path contains \":\" and cannot go on PATH (" + dir_text + ")",
                std::make_error_code(std::errc::invalid_argument)});
  std::string path_value = dir_text;
  // Nothing is added for an empty PATH: a trailing colon would stand for the current directory.
  if (path_env && !path_env->empty()) path_value += ":" + *path_env;
  path_value = text::to_valid_utf8(path_value);

  EnvPairs git_env;
  if (private_key) {
    if (auto info = write_keyfile(dir->path(), *private_key)) git_env = build_git_env(*info, env);
  }
  return Shim(std::move(*dir), std::move(path_value), std::move(git_env));
}

vorn::Result<Shim, IoError> Shim::install() {
  std::optional<std::string> key;
  if (char* value = std::getenv("NOSTR_PRIVATE_KEY")) {
    // Copied before the wipe, because getenv points into the environment block itself.
    key = std::string(value);
    // The environment block is the first copy of the key; it goes too.
    platform::secret::secure_wipe(std::span<char>(value, std::strlen(value)));
    if (!text::is_valid_utf8(*key)) {
      platform::secret::secure_wipe(*key);
      key.reset();
    }
  }
  // No command this server starts may inherit the key; git gets it only
  // through the key file.
  ::unsetenv("NOSTR_PRIVATE_KEY");
  auto executable = running_executable();
  // install_in wipes the key it is given; this return comes before that call and has to do it
  // here.
  if (!executable) {
    if (key) platform::secret::secure_wipe(*key);
    return std::unexpected(executable.error());
  }
  std::optional<std::string> path_env;
  if (const char* value = std::getenv("PATH")) path_env = std::string(value);
  return install_in(TempDir::system_temp_dir(), *executable, std::move(path_env), std::move(key),
                    platform::args::process_env());
}

}  // namespace vorn::dev_mcp
