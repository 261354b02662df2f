#pragma once
// Project records (kind 30621): a slug grouping repository announcements of
// any owner, with an optional home channel. The operations the projects
// commands, the channel flow and repository creation share: readers and
// validators, the head, the successor's time, rebuilding from edited tags,
// and writes whose loss to a newer head is reported as a conflict.
//
// Every write replaces a head with a successor dated max(now, head + 1), so
// that it dominates the head it was derived from even when the clock lags
// or two writes fall within one second, and reports success only once the
// successor is seen to stand (head_write.hpp). Nothing is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/lib/group.hpp"
#include "vorn-sdk/builders/projects.hpp"

namespace vorn::cli::commands::projects {

using collab::Event;
using collab::Tag;
using collab::Task;
using collab::UnsignedEvent;
using sdk::builders::ProjectMemberCoord;

inline constexpr std::uint32_t kProjectKind = 30621;
inline constexpr std::string_view kProjectConflict = "project changed concurrently; retry";

// The first "d" with a value; none when there is none.
std::optional<std::string> project_slug(const Event& project);
bool project_is_unlisted(const Event& project);
// The values of the project's "a" tags, as exact text.
std::vector<std::string> member_set(const Event& project);
// Its author is the caller (ASCII case ignored).
bool owned_by(const Event& event, std::string_view own_key);

// 1 to 1024 bytes.
[[nodiscard]] Result<void> validate_project_slug(std::string_view slug);
// Exactly "listed" or "unlisted".
[[nodiscard]] Result<void> validate_visibility(std::string_view value);

// A bare repository id of the caller (1 to 64 of a-z A-Z 0-9 . _ -) or a
// full "30617:<owner>:<id>" coordinate; User "invalid repo coordinate: {}".
[[nodiscard]] Result<ProjectMemberCoord> expand_repo_coord(std::string_view value, std::string_view owner_hex);

[[nodiscard]] Result<Tag> make_tag(std::vector<std::string> parts);
// max(now, head + 1); Other at the largest time.
[[nodiscard]] Result<std::int64_t> next_timestamp(std::int64_t head, std::int64_t now);
// Other "envelope validation failed: {}".
[[nodiscard]] Result<UnsignedEvent> rebuild_project(std::string_view content, std::vector<Tag> tags,
                                                    std::int64_t created_at);

// The head of a project of `owner` (lower-cased hex; the caller when none):
// the newest of the owner's events whose id and signature check.
[[nodiscard]] Task<Result<std::optional<Event>>> fetch_project(const VornClient& client,
                                                               std::optional<std::string> owner, std::string slug);
// NotFound "project {slug} not found" when the caller has none.
[[nodiscard]] Task<Result<Event>> require_own_project(const VornClient& client, std::string slug);

// Signs, submits, checks (a duplicate is the conflict), confirms that the
// write stands (its head read at `read_started`; a later head counts when
// `holds` says it keeps the change) and prints: with a link slug the answer
// with "link" added, else the normalised answer.
[[nodiscard]] CommandTask submit_project(const VornClient& client, UnsignedEvent built,
                                         std::optional<std::string> link_slug, SteadyClock::time_point read_started,
                                         HoldsChange holds);

// Whether the head holds every member / none of the members.
bool holds_members(const Event& head, const std::vector<std::string>& coordinates);
bool lacks_members(const Event& head, const std::vector<std::string>& coordinates);
// Whether the head's tags of each of the names are those of `ours`, in order.
bool holds_tags(const Event& head, const UnsignedEvent& ours, const std::vector<std::string>& names);

// Every project bound to the channel (any author); more than `bound` fail.
[[nodiscard]] Task<Result<std::vector<Event>>> fetch_projects_for_channel_bounded(const VornClient& client,
                                                                                  std::string channel,
                                                                                  std::uint32_t bound);
[[nodiscard]] Task<Result<std::vector<Event>>> fetch_projects_for_channel(const VornClient& client,
                                                                          std::string channel);

// Adds the members to the caller's project and confirms that they stand;
// the relay's answer.
[[nodiscard]] Task<Result<std::string>> add_repos_to_own_project(const VornClient& client, std::string slug,
                                                                 std::vector<std::string> values);
// Adds one repository to the caller's listed project of the channel, when
// there is one; a repository already a member is success.
[[nodiscard]] Task<Result<void>> try_add_own_repo_to_channel_project(const VornClient& client, std::string channel,
                                                                     std::string value);

}  // namespace vorn::cli::commands::projects
