#pragma once
// The `repos` group: announcing git repositories hosted by the relay
// (kind 30617), reading announcements back, binding a repository to the
// channel whose members may clone, fetch and push, and its branch and tag
// protection rules ("vorn-protect" tags).
//
// Every change of an existing announcement is one optimistic write: read
// the own newest announcement (the head), build its successor dated exactly
// one second after it, submit, and confirm that it stands (head_write.hpp);
// the relay's "duplicate" answer, or a successor that another writer's
// replaced, is a conflict (exit 5). Nothing is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli::commands::repos {

using collab::Event;
using collab::Tag;
using collab::Task;
using collab::UnsignedEvent;

// ---- the command line ----------------------------------------------------------

struct Create {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> clone_urls;
  std::optional<std::string> web;
  std::vector<std::string> relays;
  std::optional<std::string> channel;
};

struct Get {
  std::string id;
  std::optional<std::string> owner;
};

struct List {
  std::optional<std::string> owner;
  std::optional<std::uint32_t> limit;
};

struct Bind {
  std::string id;
  std::string channel;
};

struct ProtectList {
  std::string id;
};

struct ProtectSet {
  std::string id;
  std::string ref_pattern;
  std::optional<RepoPushRole> push;
  bool no_force_push = false;
  bool no_delete = false;
  bool require_patch = false;
};

struct ProtectRemove {
  std::string id;
  std::string ref_pattern;
};

using ReposProtectCmd = std::variant<ProtectList, ProtectSet, ProtectRemove>;

struct Protect {
  ReposProtectCmd cmd;
};

using ReposCmd = std::variant<Create, Get, List, Bind, Protect>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<ReposCmd> from_matches(const platform::args::Matches& matches);
// The `protect` subcommand's three subcommands, and their record.
platform::args::Command protect_command();
[[nodiscard]] MatchResult<ReposProtectCmd> protect_from_matches(const platform::args::Matches& matches);

[[nodiscard]] CommandTask dispatch(ReposCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_create_repo(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_get_repo(const VornClient& client, Get args);
[[nodiscard]] CommandTask cmd_list_repos(const VornClient& client, List args);
[[nodiscard]] CommandTask cmd_bind_repo(const VornClient& client, Bind args);
[[nodiscard]] CommandTask cmd_protect_list(const VornClient& client, ProtectList args);
[[nodiscard]] CommandTask cmd_protect_set(const VornClient& client, ProtectSet args);
[[nodiscard]] CommandTask cmd_protect_remove(const VornClient& client, ProtectRemove args);

// ---- announcements ---------------------------------------------------------------

inline constexpr std::uint32_t kRepoAnnouncementKind = 30617;
inline constexpr std::string_view kConflictMessage =
    "repository changed concurrently; fetch the latest rules and retry";

// The one change an update makes besides its time.
struct SetProtection {
  Tag tag;  // a complete "vorn-protect" tag
};
struct RemoveProtection {
  std::string pattern;  // matched by its exact text
};
struct BindChannel {
  std::string channel;  // a UUID in any form; written in canonical form
};
using RepoTagChange = std::variant<SetProtection, RemoveProtection, BindChannel>;

// {"#d": [id], "authors": [own key], "kinds": [30617], "limit": 1}
platform::json::Json own_announcement_filter(std::string_view own_key, std::string_view repo_id);

// The identity's newest announcement with this identifier whose id and
// signature check, or none. The identifier is not checked.
[[nodiscard]] Task<Result<std::optional<Event>>> fetch_own_repo_announcement(const VornClient& client,
                                                                             std::string repo_id);
// The same after validate_repo_id; none is NotFound "repository {id} was not
// found for the current identity".
[[nodiscard]] Task<Result<Event>> current_repo(const VornClient& client, std::string repo_id);

// A new announcement: the builder's tags, then ["vorn-channel", canonical
// channel] when a channel is given. Builder refusals are Other
// "build_repo_announcement failed: {}"; no relay request.
[[nodiscard]] Result<UnsignedEvent> build_create_announcement(
    std::string_view repo_id, std::optional<std::string_view> name, std::optional<std::string_view> description,
    const std::vector<std::string>& clone_urls, std::optional<std::string_view> web_url,
    const std::vector<std::string>& relays, std::optional<std::string_view> channel);

// Announcing an identifier again must not silently drop what the head
// carries: its protection rules, its channel binding (unless `channel_given`)
// and its maintainers are appended to the new announcement, and it is dated
// after the head (the later of `now` and the head's created_at plus one).
UnsignedEvent carry_over_from_head(UnsignedEvent built, const Event& head, bool channel_given, std::int64_t now);

// The head's successor: ["d", id], the head's other tags in order without
// its "auth" tags and the ones the change replaces, then the change's tag;
// dated exactly one second after the head.
[[nodiscard]] Result<UnsignedEvent> build_updated_repo_announcement(const Event& head, const RepoTagChange& change);

// Whether a later head still holds the change: the pattern's rules are
// exactly the one set, the pattern has none left, or the channel binding is
// exactly the one bound.
bool holds_change(const RepoTagChange& change, const Event& head);
// Whether a later head still holds a new announcement: the same content and
// the same tags of every name the announcement itself sets (protection
// rules and maintainers, which later writes change, aside).
bool holds_announcement(const Event& ours, const Event& head);

// parse_write_response with kConflictMessage.
[[nodiscard]] Result<std::string> validate_write_response(std::string_view answer);
// Signs, submits, checks, confirms that the update stands (its head was
// read at `read_started`) and prints the normalised answer.
[[nodiscard]] CommandTask submit_repo_update(const VornClient& client, UnsignedEvent built,
                                             SteadyClock::time_point read_started, RepoTagChange change);

// ---- protection rules ----------------------------------------------------------------

// ["vorn-protect", pattern, "push:<role>"?, "no-force-push"?, "no-delete"?,
// "require-patch"?]; a tag that does not parse is User
// "invalid protection rule: {}".
[[nodiscard]] Result<Tag> build_protection_tag(std::string_view pattern, std::optional<std::string_view> role,
                                               bool no_force_push, bool no_delete, bool require_patch);

// {"protections": [{"ref","rules"}...], "repo_id", "unknown_rules",
// "validation_error"}.
[[nodiscard]] Result<platform::json::Json> protection_rules_json(const Event& announcement);

}  // namespace vorn::cli::commands::repos
