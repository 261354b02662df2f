#pragma once
// Project home channels: a channel whose project (a kind-30621 record naming
// it in "vorn-channel") lists a repository bound to the same channel. A
// command that works in a channel finds its repository here without being
// told an owner and a repository id: the one authoritative project's
// repository, else the caller's own repository bound to the channel, else
// the default repository of the caller's own project, created when missing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-cli/src/commands/collab.hpp"

namespace vorn::cli::commands::projects {

using collab::Event;
using collab::Task;
using collab::VornClient;

// The repository found for a channel.
struct ChannelProjectRepo {
  std::string owner;    // 64 lower-case hex
  std::string repo_id;  // the announcement's "d"

  bool operator==(const ChannelProjectRepo&) const = default;
};

// A member coordinate "30617:<owner>:<id>" as (owner lower-cased, id), the
// owner and id trimmed; none when it is not one.
std::optional<std::pair<std::string, std::string>> parse_repo_a_tag(std::string_view value);
// A listed announcement bound to exactly this channel, with a "d".
std::optional<ChannelProjectRepo> repo_from_announcement(const Event& announcement, std::string_view channel);
// Conflict unless the announcement is bound to the channel.
[[nodiscard]] Result<void> require_repo_channel_binding(const Event& announcement, std::string_view channel);
// The slug itself when it is a repository id, else a repository id made from it.
[[nodiscard]] Result<std::string> repo_id_from_project_slug(std::string_view slug);
// At most 128 bytes, cut on a character boundary.
std::string truncate_repo_name(std::string_view name);

// Every announcement bound to the channel (any author).
[[nodiscard]] Task<Result<std::vector<Event>>> fetch_channel_repos(const VornClient& client, std::string channel);
// The one listed project whose author owns or maintains a repository of the
// channel that it lists; Conflict when two projects do.
[[nodiscard]] Result<std::optional<std::pair<Event, ChannelProjectRepo>>> pick_authoritative_project(
    const std::vector<Event>& projects, const std::vector<Event>& announcements, std::string_view channel);

// The entry point for commands that work in a channel; the channel is any
// UUID form and is used in canonical form.
[[nodiscard]] Task<Result<ChannelProjectRepo>> resolve_or_ensure_repo_for_channel(const VornClient& client,
                                                                                  std::string channel);
// The default repository of the caller's own project of the channel.
[[nodiscard]] Task<Result<ChannelProjectRepo>> ensure_default_repo(const VornClient& client, std::string channel,
                                                                   Event project);
// The default repository of a project being created: its id.
[[nodiscard]] Task<Result<std::string>> ensure_default_create_repo(const VornClient& client, std::string slug,
                                                                   std::optional<std::string> name,
                                                                   std::optional<std::string> description,
                                                                   std::string channel);
// Whether a default-repository write took effect: a duplicate answer is no
// failure (another writer may have made it first); the head read after it
// decides.
[[nodiscard]] Result<void> verify_default_repo_write(std::string_view answer, const std::optional<Event>& head,
                                                     std::string_view channel);

}  // namespace vorn::cli::commands::projects
