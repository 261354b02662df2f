#pragma once
// The shim directory that comes first on the PATH of every shell command:
// links named rg, tree, vorn, git-credential-nostr and git-sign-nostr back
// to this program, and, when the agent's key is present, the key file and
// the git configuration variables that make git sign and authenticate with
// it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"

namespace vorn::dev_mcp {

// The shim directory's name in the temporary directory, before its 6
// random alphanumerics.
inline constexpr std::string_view kShimPrefix = "vorn-dev-mcp-";

inline constexpr std::array<std::string_view, 5> kShimLinks{"rg", "tree", "vorn", "git-credential-nostr",
                                                            "git-sign-nostr"};
inline constexpr std::string_view kKeyFileName = ".nostr-key";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct KeyInfo {
  std::string key_file;  // absolute path
  std::string public_key_hex;
  std::string npub;
};

class Shim {
 public:
  // Creates the directory in the system's temporary directory, links the
  // running executable under the five names, removes NOSTR_PRIVATE_KEY from
  // this process's environment and, when it held a key, writes the key file.
  [[nodiscard]] static vorn::Result<Shim, IoError> install();
  // The same in `parent`, linking `executable`, with a given environment
  // (for tests; `install` uses the process's).
  [[nodiscard]] static vorn::Result<Shim, IoError> install_in(const std::filesystem::path& parent,
                                                              const std::filesystem::path& executable,
                                                              std::optional<std::string> path_env,
                                                              std::optional<std::string> private_key,
                                                              const platform::args::EnvLookup& env);

  const std::filesystem::path& directory() const { return dir_.path(); }
  // The shim directory, then the server's own PATH entries.
  const std::string& path_value() const { return path_value_; }
  // Empty when git signing and authentication are off.
  const EnvPairs& git_env() const { return git_env_; }

 private:
  Shim(TempDir dir, std::string path_value, EnvPairs git_env)
      : dir_(std::move(dir)), path_value_(std::move(path_value)), git_env_(std::move(git_env)) {}
  TempDir dir_;
  std::string path_value_;
  EnvPairs git_env_;
};

// Writes the key file into `dir`; nothing (after a warning on standard
// error) when the key is not usable or the file cannot be written.
std::optional<KeyInfo> write_keyfile(const std::filesystem::path& dir, std::string_view key);

// GIT_CONFIG_COUNT and the ten numbered key and value pairs, numbered after
// the ones the server already has.
EnvPairs build_git_env(const KeyInfo& key, const platform::args::EnvLookup& env);

// Pieces of build_git_env, on their own for tests.
std::string email_domain(const std::optional<std::string>& relay_url);
std::string git_user_name(const std::optional<std::string>& display_name, std::string_view npub);

}  // namespace vorn::dev_mcp
