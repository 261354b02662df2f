#pragma once
// The `mem` group: an agent's memory records on the relay (encrypted
// between the agent and its owner, one current version per slug). Reads work
// agent-side (the owner from --owner or the attestation) or owner-side
// (--agent); writes are always the agent's. Values, digests and listings go
// to stdout for pipes; reports of writes go to stderr.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/diff/patch.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-core/riviru.hpp"

namespace vorn::cli::commands::mem {

struct Ls {
  std::optional<std::string> owner;
  std::optional<std::string> agent;
  bool json = false;
};
struct Get {
  std::string slug;
  std::optional<std::string> owner;
  std::optional<std::string> agent;
};
struct Hash {
  std::string slug;
  std::optional<std::string> owner;
  std::optional<std::string> agent;
};
struct Set {
  std::string slug;
  std::string value;
  std::optional<std::string> owner;
  bool allow_empty = false;
};
struct Patch {
  std::string slug;
  std::optional<std::string> patch_file;
  std::optional<std::string> base_hash;
  bool no_base_hash = false;
  bool dry_run = false;
  bool allow_empty = false;
  std::optional<std::string> owner;
};
struct Rm {
  std::string slug;
  std::optional<std::string> owner;
};

using MemCmd = std::variant<Ls, Get, Hash, Set, Patch, Rm>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<MemCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(MemCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_ls(const VornClient& client, Ls args);
[[nodiscard]] CommandTask cmd_get(const VornClient& client, Get args);
[[nodiscard]] CommandTask cmd_hash(const VornClient& client, Hash args);
[[nodiscard]] CommandTask cmd_set(const VornClient& client, Set args);
[[nodiscard]] CommandTask cmd_patch(const VornClient& client, Patch args);
[[nodiscard]] CommandTask cmd_rm(const VornClient& client, Rm args);

// ---- record access ----------------------------------------------------------

template <class T>
using Task = platform::async::awaitable<T>;
using platform::nostr::PublicKey;

inline constexpr std::uint32_t kHeadQueryLimit = 16;
inline constexpr std::uint32_t kListQueryLimit = 5000;
// Standard input of `set` may hold at most this many bytes.
inline constexpr std::size_t kMaxStdinValueBytes = core::riviru::kMaxPlaintextBytes;
inline constexpr std::size_t kMaxStdinPatchBytes = 65536;

// Whose records a read addresses. `counterpart` is the key that, with the
// CLI identity's secret, gives the conversation key.
struct ReadTarget {
  PublicKey agent;
  PublicKey owner;
  PublicKey counterpart;
};

// --owner (64 hex), else the attestation's owner, else a user error.
[[nodiscard]] Result<PublicKey> resolve_owner(const VornClient& client, const std::optional<std::string>& owner);
// Agent-side without --agent, owner-side with it; both together are refused.
[[nodiscard]] Result<ReadTarget> resolve_reader(const VornClient& client, const std::optional<std::string>& owner,
                                                const std::optional<std::string>& agent);

// The events of a query answer, in order; elements that are no event are
// skipped. Not JSON, or not an array, is an error.
[[nodiscard]] Result<std::vector<platform::nostr::Event>> parse_events(std::string_view answer);

// The one filter of a slug's versions: {"#d","#p","authors","kinds","limit"}.
platform::json::Json head_query(std::string_view d_tag, const PublicKey& owner, const PublicKey& agent);
// Every version of every slug of the pair.
platform::json::Json list_query(const PublicKey& owner, const PublicKey& agent);

struct Head {
  platform::nostr::Event event;
  core::riviru::Body body;
};

// The versions that verify and open for the reader, each with its body;
// anything else is dropped without a word.
std::vector<Head> accepted_versions(const std::vector<platform::nostr::Event>& events,
                                    const platform::nostr::SecretKey& reader, const PublicKey& agent,
                                    const PublicKey& owner);

// The current version of an already normalised slug, or nothing.
[[nodiscard]] Task<Result<std::optional<Head>>> fetch_head(const VornClient& client, PublicKey agent, PublicKey owner,
                                                           std::string slug);

struct Value {
  platform::nostr::Event event;
  std::string value;
};
// The head's profile or value; no head is NotFound "not found: {slug}", a
// tombstone NotFound "tombstoned: {slug}".
[[nodiscard]] Task<Result<Value>> fetch_value(const VornClient& client, PublicKey agent, PublicKey owner,
                                              std::string slug);

// Submits one signed record of `body` for `owner`; a later attempt is sent
// only while no other version stands at or after it. An accepted
// "duplicate" is a lost race (Conflict); a refusal is Other "relay rejected
// event: {message}".
[[nodiscard]] Task<Result<void>> submit_riviru(const VornClient& client, platform::nostr::Event event, PublicKey owner,
                                               const core::riviru::Body& body);

struct Written {
  std::string event_id;
  std::uint64_t created_at = 0;
};
// A new version of the body after `previous` (the head's created_at when
// there is one, read at `read_started`), signed with the CLI identity's
// keys and no attestation, and confirmed: once every writer that read the
// same head has arrived, the slug's head must be this version or a later
// one of the same body, else the write lost its race (the Conflict of
// submit_riviru).
[[nodiscard]] Task<Result<Written>> write_version(const VornClient& client, PublicKey owner, core::riviru::Body body,
                                                  std::optional<std::uint64_t> previous,
                                                  std::chrono::steady_clock::time_point read_started);

// The live listings of the pair's records: each slug's head, without core
// and tombstones, sorted by slug bytes.
std::vector<core::riviru::Listing> live_listings(const std::vector<platform::nostr::Event>& events,
                                                 const platform::nostr::SecretKey& reader, const ReadTarget& target);

// 64 lowercase hex.
std::string sha256_hex(std::string_view bytes);
// Whole seconds; 0 before 1970.
std::uint64_t now_secs();

// ---- patch ------------------------------------------------------------------

// Lines of at least four bytes that begin "--- ", counted without their
// line endings.
std::size_t count_patch_headers(std::string_view patch);
// Every hunk's preimage at the line it declares, byte for byte; the text
// names the first hunk that is not.
[[nodiscard]] vorn::Result<void, std::string> verify_hunks_at_declared_position(std::string_view value,
                                                                                const platform::diff::Patch& patch);

}  // namespace vorn::cli::commands::mem
