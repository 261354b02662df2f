/*
 * Looks up the signing key and the optional owner attestation, trying the environment first and
 * git configuration second. load_key hands back the text of the variable, or passes the configured
 * path to read_keyfile, which checks the file's metadata before it opens it. load_auth_tag follows
 * the same order but passes the text itself to parse_auth_tag_text. A missing key is an error,
 * while a missing attestation is a normal, empty result.
 */
#include "git-credential-nostr/src/lib/sources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::git_credential {

namespace process = platform::process;
using platform::fs::os_error_reason;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A variable that is set to UTF-8 text and not empty.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  // Text that is not UTF-8 counts as unset, so the callers move on to git configuration without
  // reporting it.
  if (value == nullptr || *value == '\0' || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> git_config(std::string_view key) {
  process::SpawnOptions options;
  options.program = "git";
  options.args = {"config", "--get", std::string(key)};
  options.stdin_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  auto run = process::run_collect(options);
  // A failed start and a nonzero exit, which is also how git reports a key that is not set, give
  // the same result, so callers cannot tell them apart.
  if (!run || !run->status.success()) return std::nullopt;
  return std::string(platform::text::trim(platform::text::to_valid_utf8(run->out)));
}

vorn::Result<std::string, std::string> read_keyfile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("cannot stat keyfile " + path + ": " + os_error_reason(errno));
  // The mask covers owner execute and the group and other bits. Mode 0640 leaves 040 and is
  // refused, while 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & 0177) != 0) return fail("keyfile " + path + " has insecure permissions (expected 0600)");
  if (::stat(path.c_str(), &st) != 0) return fail("cannot stat keyfile " + path + ": " + os_error_reason(errno));
  if (!S_ISREG(st.st_mode)) return fail("keyfile " + path + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes) {
    return fail("keyfile " + path + " exceeds " + std::to_string(kMaxKeyFileBytes) + "-byte size limit");
  }
  // Read into one buffer that is wiped, not through stdio's own buffers.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read keyfile " + path + ": " + os_error_reason(errno));
  // The buffer is exactly as large as the size limit, so a file of 256 bytes still fits in full.
  std::array<char, kMaxKeyFileBytes> buffer{};
  // The result is looked at only after the close, so the descriptor is released on success and
  // failure alike.
  auto read = platform::fs::read_up_to(fd, buffer);
  ::close(fd);
  auto wipe_buffer = [&] {
    platform::nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  };
  if (!read) {
    wipe_buffer();
    return fail("cannot read keyfile " + path + ": " + os_error_reason(read.error()));
  }
  const std::string_view content(buffer.data(), *read);
  if (!platform::text::is_valid_utf8(content)) {
    wipe_buffer();
    return fail("cannot read keyfile " + path + ": stream did not contain valid UTF-8");
  }
  // The content view points into the buffer, so the key has to be copied out before the wipe.
  std::string key(platform::text::trim(content));
  wipe_buffer();
  return key;
}

vorn::Result<std::string, std::string> load_key() {
  if (auto from_env = usable_env("NOSTR_PRIVATE_KEY")) return std::move(*from_env);
  auto path = git_config("nostr.keyfile");
  if (!path) return fail("no nostr key configured. Set $NOSTR_PRIVATE_KEY or git config nostr.keyfile");
  return read_keyfile(*path);
}

vorn::Result<platform::nostr::Tag, std::string> parse_auth_tag_text(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail("invalid NIP-OA auth tag: " + parsed.error().text);
  if (!parsed->is_array()) return fail("invalid NIP-OA auth tag: expected an array of strings");
  platform::nostr::Tag tag;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return fail("invalid NIP-OA auth tag: expected an array of strings");
    tag.push_back(element.get<std::string>());
  }
  // Only the shape is checked here: four strings, the first being "auth". The owner, conditions
  // and signature are taken as they come.
  if (tag.size() != 4 || tag[0] != "auth") {
    return fail("invalid NIP-OA auth tag: expected [auth, owner, conditions, signature]");
  }
  return tag;
}

vorn::Result<std::optional<platform::nostr::Tag>, std::string> load_auth_tag() {
  std::optional<std::string> text = usable_env("VORN_AUTH_TAG");
  if (!text) text = git_config("nostr.authtag");
  if (!text) return std::nullopt;
  // Once a text is found, a malformed one is an error. It is not treated as absent, and a bad
  // variable does not fall back to git.
  auto tag = parse_auth_tag_text(*text);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return std::optional<platform::nostr::Tag>(std::move(*tag));
}

}  // namespace vorn::git_credential
