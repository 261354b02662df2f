#pragma once
// Where the credential helper finds the agent's key and the owner
// attestation: NOSTR_PRIVATE_KEY or the key file named by git's
// nostr.keyfile; VORN_AUTH_TAG or git's nostr.authtag.

#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "platform/result/result.hpp"

namespace vorn::git_credential {

inline constexpr std::size_t kMaxKeyFileBytes = 256;

// `git config --get key` from the PATH, stdin not connected: the trimmed
// value (possibly empty), or nothing when git cannot run or fails.
std::optional<std::string> git_config(std::string_view key);

// The key text; the caller parses and wipes it.
[[nodiscard]] vorn::Result<std::string, std::string> load_key();
// The trimmed content of a key file (symbolic links followed): no
// permission bit beyond 0600, a regular file, at most 256 bytes.
[[nodiscard]] vorn::Result<std::string, std::string> read_keyfile(const std::string& path);

// ["auth", owner, conditions, signature] as configured, or nothing.
[[nodiscard]] vorn::Result<std::optional<platform::nostr::Tag>, std::string> load_auth_tag();
[[nodiscard]] vorn::Result<platform::nostr::Tag, std::string> parse_auth_tag_text(std::string_view text);

}  // namespace vorn::git_credential
