#pragma once
// Where the signing program finds the agent's secret key and the owner
// attestation: the environment first, then git's configuration (the key
// file that the dev-tools server writes, the "auth" tag). Every copy of the
// key text is wiped, and the key variables leave our environment once read,
// so git and anything it starts never see them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "git-sign-nostr/envelope.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::git_sign {

inline constexpr std::size_t kMaxKeyEnvBytes = 128;
inline constexpr std::size_t kMaxKeyFileBytes = 1024;
inline constexpr std::size_t kMaxAuthTagBytes = 1024;
inline constexpr std::size_t kMaxGitConfigBytes = 8192;

// `git config --get key` from the PATH, without the key variables in its
// environment. Tolerant: any failure, a non-zero status, output that is not
// UTF-8, blank or longer than the limit give nothing.
std::optional<std::string> git_config(std::string_view key);
// The same with its failures as texts; a key that is not set (status 1) or
// a blank value gives nothing.
[[nodiscard]] vorn::Result<std::optional<std::string>, std::string> git_config_strict(std::string_view key);

// The trimmed key text of a key file: no symbolic link, a regular file with
// no permission bit beyond 0600, owned by us, at most 1024 bytes. The caller
// wipes the result.
[[nodiscard]] vorn::Result<std::string, std::string> read_keyfile(const std::string& path);

// NOSTR_PRIVATE_KEY, then VORN_PRIVATE_KEY, then the file named by
// nostr.keyfile.
[[nodiscard]] vorn::Result<platform::nostr::SecretKey, std::string> load_signing_key();

// VORN_AUTH_TAG, then nostr.authtag: nothing, or an attestation whose
// fields have the right shape (its signature is checked by the caller).
[[nodiscard]] vorn::Result<std::optional<Attestation>, std::string> load_auth_tag();
[[nodiscard]] vorn::Result<Attestation, std::string> parse_auth_tag_text(std::string_view text);

}  // namespace vorn::git_sign
