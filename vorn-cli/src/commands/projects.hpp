#pragma once
// The `projects` group: the caller's projects (kind 30621, see
// project_records.hpp) created with their default repository when they have
// none, read, listed, edited and deleted, each write the head's successor;
// and drafts of a project channel sent to the owner for review.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli::commands::projects {

struct Create {
  std::string slug;
  std::vector<std::string> repo;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> channel;
  std::optional<ProjectVisibility> visibility;
};

struct Get {
  std::string slug;
  std::optional<std::string> owner;
};

struct List {
  std::optional<std::string> owner;
  std::optional<std::uint32_t> limit;
};

struct AddRepo {
  std::string slug;
  std::vector<std::string> repo;
};

struct AddChannel {
  std::string home_channel;
  std::string name;
  std::optional<std::string> description;
  ChannelVisibility visibility = ChannelVisibility::Open;
  std::optional<std::uint64_t> ttl;
  std::optional<std::string> template_name;
};

struct RemoveRepo {
  std::string slug;
  std::vector<std::string> repo;
};

struct Update {
  std::string slug;
  std::optional<std::string> name;
  bool clear_name = false;
  std::optional<std::string> description;
  bool clear_description = false;
  std::optional<std::string> channel;
  bool clear_channel = false;
  std::optional<ProjectVisibility> visibility;
  bool clear_visibility = false;
};

struct Delete {
  std::string slug;
};

using ProjectsCmd = std::variant<Create, Get, List, AddRepo, AddChannel, RemoveRepo, Update, Delete>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<ProjectsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(ProjectsCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_create(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_list(const VornClient& client, List args);
[[nodiscard]] CommandTask cmd_update(const VornClient& client, Update args);
[[nodiscard]] CommandTask cmd_delete(const VornClient& client, Delete args);
[[nodiscard]] CommandTask cmd_remove_repo(const VornClient& client, RemoveRepo args);
[[nodiscard]] CommandTask cmd_add_channel_draft(const VornClient& client, AddChannel args);

// The head's tags, without "auth" tags, edited as `update` asks.
std::vector<collab::Tag> updated_tags(const std::vector<collab::Tag>& head, const Update& args);
// The relay's answer to a draft as printed: its object with the request,
// the action, the review message and "saved" (true only when accepted).
[[nodiscard]] Result<std::string> draft_answer_line(std::string_view answer, std::string_view request_id);

}  // namespace vorn::cli::commands::projects
