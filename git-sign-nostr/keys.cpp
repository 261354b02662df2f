/*
 * Finds the secret key and the owner attestation for a signing run, looking in the environment
 * first and in git's configuration after that. load_signing_key takes the key variables out of the
 * environment one by one, and only when neither gives a key does it ask git for a path and read
 * that file under type, mode and owner checks. load_auth_tag goes through the strict git reader,
 * so a broken configuration is an error there, while the key search uses the tolerant one and ends
 * with its "no key available" text. Failures travel as ready-made messages in the error side of
 * the results.
 */
#include "git-sign-nostr/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/encoding/hex.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::git_sign {

namespace nostr = platform::nostr;
namespace process = platform::process;
using platform::fs::os_error_reason;

namespace {

std::unexpected<std::string> fail_key(std::string text) { return std::unexpected(std::move(text)); }

// Shared by both readers, which differ only in how they judge the outcome. The key variables are
// dropped for the child because one may still be set at this point: load_signing_key stops at the
// first hit and leaves VORN_PRIVATE_KEY in place.
process::SpawnOptions git_config_command(std::string_view key) {
  process::SpawnOptions options;
  options.program = "git";
  options.args = {"config", "--get", std::string(key)};
  options.unset_env = {"NOSTR_PRIVATE_KEY", "VORN_PRIVATE_KEY"};
  options.stdin_mode = process::Stdio::Inherit;
  options.stderr_mode = process::Stdio::Null;
  return options;
}

// Takes a key variable out of the environment: the raw value is wiped where
// the environment keeps it, then the name is removed. Nothing when it is
// unset, empty after trimming, or not UTF-8 (that one stays).
vorn::Result<std::optional<std::string>, std::string> take_key_variable(const char* name) {
  char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(raw);
  const std::string_view value(raw, length);
  if (!platform::text::is_valid_utf8(value)) return std::nullopt;
  auto wipe_and_remove = [&] {
    // raw points into the environment's own storage, and unsetenv need not clear those bytes, so
    // the wipe has to come first.
    nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(raw), length));
    ::unsetenv(name);
  };
  // Measured before trimming, so 129 bytes are refused even when some are blanks.
  if (length > kMaxKeyEnvBytes) {
    wipe_and_remove();
    return fail_key(std::string(name) + " exceeds " + std::to_string(kMaxKeyEnvBytes) + "-byte size limit");
  }
  // The copy must be made before the wipe, since value is a view of the same bytes.
  std::string trimmed(platform::text::trim(value));
  wipe_and_remove();
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<std::string> git_config(std::string_view key) {
  auto run = process::run_collect(git_config_command(key), kMaxGitConfigBytes + 1);
  // A missing git, too much output, an unset key and a malformed configuration all end the same
  // way here.
  if (!run || run->over_limit || !run->status.success()) return std::nullopt;
  if (!platform::text::is_valid_utf8(run->out)) return std::nullopt;
  std::string value(platform::text::trim(run->out));
  if (value.empty()) return std::nullopt;
  return value;
}

vorn::Result<std::optional<std::string>, std::string> git_config_strict(std::string_view key) {
  using Stage = process::CollectError::Stage;
  auto run = process::run_collect(git_config_command(key), kMaxGitConfigBytes + 1);
  if (!run) {
    const auto& error = run.error();
    // Without a system error number the error's own text is the only reason there is.
    const std::string reason = error.error.os_error != 0 ? os_error_reason(error.error.os_error) : error.error.text;
    switch (error.stage) {
      case Stage::Start:
        return fail_key("failed to spawn git: " + reason);
      case Stage::Read:
        return fail_key("failed to read git config output: " + reason);
      case Stage::Wait:
        return fail_key("failed to wait for git: " + reason);
    }
  }
  if (run->over_limit) return fail_key("git config output for " + std::string(key) + " exceeds size limit");
  // git exits with 1 for a key that is not set. This test must stay ahead of the general one,
  // which would turn an unset key into an error; a malformed configuration exits with 128 and
  // falls through to it.
  if (run->status.code == 1) return std::nullopt;
  if (!run->status.success()) {
    return fail_key("git config --get " + std::string(key) + " failed with status " + run->status.describe());
  }
  if (!platform::text::is_valid_utf8(run->out))
    return fail_key("git config " + std::string(key) + " is not valid UTF-8");
  std::string value(platform::text::trim(run->out));
  if (value.empty()) return std::nullopt;
  return value;
}

vorn::Result<std::string, std::string> read_keyfile(const std::string& path) {
  // O_NOFOLLOW makes the open itself fail with ELOOP when the last path component is a link.
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open before the type check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because building the message may change errno.
    const int err = errno;
    if (err == ELOOP) return fail_key("keyfile " + path + " is a symlink (not allowed)");
    return fail_key("cannot open keyfile " + path + ": " + os_error_reason(err));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st{};
  // Asked of the descriptor, not the path, so the checks describe the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail_key("cannot stat keyfile " + path + ": " + os_error_reason(errno));
  if (!S_ISREG(st.st_mode)) return fail_key("keyfile " + path + " is not a regular file");
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // 0177 covers owner execute and all group and other bits. 0640 & 0177 is 0040, so it is refused;
  // 0600 and 0400 give 0.
  if ((st.st_mode & 0177) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail_key("keyfile " + path + " has insecure permissions " + mode + " (expected 0600 or 0400)");
  }
  if (st.st_uid != ::getuid()) {
    return fail_key("keyfile " + path + " is owned by uid " + std::to_string(st.st_uid) + " but current uid is " +
                    std::to_string(::getuid()));
  }
  // One byte more than allowed tells a file at the limit from a longer one.
  std::array<char, kMaxKeyFileBytes + 1> buffer{};
  auto read = platform::fs::read_up_to(fd, buffer);
  if (!read) {
    // A failed read may already have put part of the key in the buffer.
    nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    return fail_key("cannot read keyfile " + path + ": " + os_error_reason(read.error()));
  }
  const std::size_t filled = *read;
  // content is a view of this buffer, so nothing may use it after the wipe.
  auto wipe_buffer = [&] {
    nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  };
  const std::string_view content(buffer.data(), filled);
  if (!platform::text::is_valid_utf8(content)) {
    wipe_buffer();
    return fail_key("cannot read keyfile " + path + ": stream did not contain valid UTF-8");
  }
  if (filled > kMaxKeyFileBytes) {
    wipe_buffer();
    return fail_key("keyfile " + path + " exceeds " + std::to_string(kMaxKeyFileBytes) + " byte limit");
  }
  // A blank file is no error here: it gives an empty string, which goes on to SecretKey::parse.
  std::string key(platform::text::trim(content));
  wipe_buffer();
  return key;
}

vorn::Result<nostr::SecretKey, std::string> load_signing_key() {
  std::optional<std::string> text;
  for (const char* name : {"NOSTR_PRIVATE_KEY", "VORN_PRIVATE_KEY"}) {
    auto taken = take_key_variable(name);
    // An oversized variable ends the search; the next source is not tried.
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      text = std::move(*taken);
      break;
    }
  }
  if (!text) {
    auto path = git_config("nostr.keyfile");
    if (!path)
      return fail_key("no key available: set NOSTR_PRIVATE_KEY, VORN_PRIVATE_KEY, or git config nostr.keyfile");
    auto from_file = read_keyfile(*path);
    if (!from_file) return std::unexpected(std::move(from_file.error()));
    text = std::move(*from_file);
  }
  auto key = nostr::SecretKey::parse(*text);
  // Placed between parse and the error return so that the text is wiped whether or not it was a
  // key.
  nostr::secure_wipe(*text);
  if (!key) return fail_key("invalid nostr private key: " + key.error().text);
  return std::move(*key);
}

vorn::Result<Attestation, std::string> parse_auth_tag_text(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail_key("VORN_AUTH_TAG is not valid JSON: " + parsed.error().text);
  const auto& value = *parsed;
  if (!value.is_array()) return fail_key("VORN_AUTH_TAG must be a JSON array");
  // The const operator[] of nlohmann::json does not check its range, so the size must be settled
  // before an element is read.
  if (value.size() != 4) return fail_key("VORN_AUTH_TAG must have exactly 4 elements");
  if (!value[0].is_string() || value[0].get_ref<const std::string&>() != "auth") {
    return fail_key("VORN_AUTH_TAG[0] must be \"auth\"");
  }
  for (std::size_t i = 1; i < 4; ++i) {
    if (!value[i].is_string()) return fail_key("VORN_AUTH_TAG[" + std::to_string(i) + "] must be a string");
  }
  // The braces fill the fields in declaration order: owner, conditions, signature.
  Attestation tag{value[1].get<std::string>(), value[2].get<std::string>(), value[3].get<std::string>()};
  if (!validate_conditions(tag.conditions)) return fail_key("VORN_AUTH_TAG conditions contain invalid characters");
  if (!platform::encoding::is_lower_hex(tag.owner, 64))
    return fail_key("VORN_AUTH_TAG owner must be 64 lowercase hex chars");
  if (!platform::encoding::is_lower_hex(tag.signature, 128)) {
    return fail_key("VORN_AUTH_TAG signature must be 128 lowercase hex chars");
  }
  return tag;
}

vorn::Result<std::optional<Attestation>, std::string> load_auth_tag() {
  const std::string size_error = "auth tag exceeds " + std::to_string(kMaxAuthTagBytes) + "-byte size limit";
  std::string text;
  const char* env = std::getenv("VORN_AUTH_TAG");
  // An empty or non-UTF-8 variable counts as unset and leads to git.
  if (env != nullptr && *env != '\0' && platform::text::is_valid_utf8(env)) {
    text = env;
  } else {
    auto configured = git_config_strict("nostr.authtag");
    if (!configured) return fail_key("failed to read nostr.authtag: " + configured.error());
    if (!*configured) return std::nullopt;
    text = std::move(**configured);
  }
  // Git's value arrives trimmed, the variable as it stands: a 300-byte tag with 800 blanks passes
  // from git but is refused from the environment.
  if (text.size() > kMaxAuthTagBytes) return fail_key(size_error);
  auto tag = parse_auth_tag_text(text);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return std::optional<Attestation>(std::move(*tag));
}

}  // namespace vorn::git_sign
