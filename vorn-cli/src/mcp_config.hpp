#pragma once
// The MCP client configuration files an agent is wired into: the project
// ".mcp.json" of a folder and the shared "~/.claude.json". The entry
// "mcpServers.vorn" launches the governed connector as the agent; other
// members of the file are kept, with their values exactly as written.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/fs.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::mcp_config {

struct McpServerEntry {
  std::string command;
  std::string relay_http;  // normalised, no trailing "/"
  std::string secret_hex;  // 64 lowercase hex, never an nsec
  std::string name;
  std::optional<std::string> expected_pubkey;
  std::optional<std::string> auth_tag_json;  // compact JSON
};

struct WiredIdentity {
  std::string relay_http;
  std::string secret;
  std::optional<std::string> auth_tag;
};

std::string project_local_path(const std::string& dir);
[[nodiscard]] Result<std::string> global_claude_config_path();
// Both canonicalise (symbolic links resolved) to the same path.
bool is_home_dir(const std::string& dir, const std::string& home);
std::string home_refusal_message(const std::string& home);

// The agent whose private key a file's "vorn" entry holds.
struct WiredAgent {
  std::string name;    // VORN_NAME, "" when absent
  std::string pubkey;  // VORN_EXPECTED_PUBKEY, "" when absent
};

// The refusal of a write that would drop the only copy of another agent's key.
CliError replace_refusal(const std::string& path, const WiredAgent& agent);

// Everything write_mcp_json would refuse, found before an identity is
// minted for it: a file that cannot be read (no regular file, a FIFO among
// them) or merged, a "vorn" entry holding a key (without `replace`), a file
// or folder that may not be written. Reads only; nothing is changed.
[[nodiscard]] Result<void> check_mcp_json(const std::string& path, bool replace);

// Writes the entry (through a new file renamed over the old one, mode 0600,
// as platform::fs::write_file_atomic does) and returns whether a "vorn"
// member was there before. Without `replace`, a "vorn" entry that holds a
// private key other than the entry's own is refused, so a second agent
// never silently takes the first one's place. prepare_mcp_json and
// finish_mcp_json in one.
[[nodiscard]] Result<bool> write_mcp_json(const std::string& path, const McpServerEntry& entry, bool replace);

// The attestation the room of a prepared write is sized for, in bytes
// before escaping; a longer one needs more room when it is written.
inline constexpr std::size_t kAttestationRoom = 1024;

// A write made certain before the key it holds exists: the file checked as
// check_mcp_json checks it, its missing folders made, and the new file made
// beside it with room for the document with an entry like `shape` in it
// (its key, public key and attestation of any value up to their sizes).
struct PreparedWrite {
  std::string path;
  bool replace = false;
  platform::fs::Reservation room;
};
[[nodiscard]] Result<PreparedWrite> prepare_mcp_json(const std::string& path, const McpServerEntry& shape,
                                                     bool replace);

// Merges the entry into the file as it is now and puts the result in its
// place: whether a "vorn" member was replaced. A folder that could not be
// flushed after the file took its place is a failure too (the entry is in
// the file, but a crash may undo that).
[[nodiscard]] Result<bool> finish_mcp_json(PreparedWrite& prepared, const McpServerEntry& entry);

// A configuration that holds the entry alone: what the agent's own key
// file holds until the entry has its place (the user can move it there
// whole). The key comes first and the attestation last, so the text of an
// entry without its attestation is where the text with it begins. entry_alone_room: its size at most for an entry like
// `shape` (its key, public key and an attestation of up to kAttestationRoom
// bytes).
std::string entry_alone_text(const McpServerEntry& entry);
std::size_t entry_alone_room(const McpServerEntry& shape);

[[nodiscard]] Result<WiredIdentity> read_wired_identity(const std::string& path);

// The advisory lock under which one vorn process at a time checks, merges
// and writes a configuration file; released when destroyed. It is taken on
// the folder of the file that is written: the file the path names once its
// symbolic links are followed (folders that link one shared file share its
// lock). The file is replaced through a rename, which a lock on the file
// would not survive, and a lock file beside it would stay behind in the
// user's folder (home, for the shared file).
class ConfigLock {
 public:
  explicit ConfigLock(int fd) : fd_(fd) {}
  ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  int fd_;
};

// The file a write to `path` replaces: `path` with its symbolic links
// followed, the last one possibly dangling.
std::string written_file(const std::string& path);

// How long lock_config waits for a lock another program holds.
inline constexpr std::chrono::seconds kLockWait{10};

// Takes the lock of the folder of written_file(path), making that folder
// first when `path` is no link and it is missing (as write_mcp_json would).
// When another program holds it, `waiting` is told (once) and the lock is
// waited for, at most `bound`. Failures: "could not create {}: {}", "could
// not lock {}: {}" (the folder), and the time-out's text.
[[nodiscard]] Result<ConfigLock> lock_config(const std::string& path, std::chrono::milliseconds bound = kLockWait,
                                             const std::function<void(const std::string&)>& waiting = {});

}  // namespace vorn::cli::mcp_config
