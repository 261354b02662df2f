#pragma once
// The `channels` group (listing, lookup, search, members, administration,
// membership, creation with or without a desktop channel template, and the
// add policy) and the `canvas` group, which shares its write flow.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::channels {

using platform::json::Json;

struct List {
  std::optional<ChannelVisibility> visibility;
  bool member = false;
  bool all = false;
  std::optional<std::uint32_t> limit;
};
struct Get {
  std::string channel;
};
struct Search {
  std::string query;
  bool exact = false;
  bool include_archived = false;
  std::uint32_t limit = 1000;
};
struct Create {
  std::string name;
  std::optional<ChannelType> channel_type;
  std::optional<ChannelVisibility> visibility;
  std::optional<std::string> description;
  std::optional<std::uint64_t> ttl;
  std::optional<std::string> template_name;
  std::optional<std::string> templates_file;
};
struct Update {
  std::string channel;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<ChannelVisibility> visibility;
  std::optional<std::int64_t> ttl;
  bool no_ttl = false;
};
struct Topic {
  std::string channel;
  std::string topic;
};
struct Purpose {
  std::string channel;
  std::string purpose;
};
// join, leave, archive, unarchive and delete: a channel and nothing else.
struct ChannelOnly {
  enum class Op { join, leave, archive, unarchive, remove };
  Op op;
  std::string channel;
};
struct Members {
  std::string channel;
};
struct AddMember {
  std::string channel;
  std::string pubkey;
  std::optional<std::string> role;
};
struct RemoveMember {
  std::string channel;
  std::string pubkey;
};
struct SetAddPolicy {
  std::string policy;
};

using ChannelsCmd = std::variant<List, Get, Search, Create, Update, Topic, Purpose, ChannelOnly, Members, AddMember,
                                 RemoveMember, SetAddPolicy>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<ChannelsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(ChannelsCmd cmd, VornClient& client, OutputFormat format);

// ---- canvas --------------------------------------------------------------

struct CanvasGet {
  std::string channel;
};
struct CanvasSet {
  std::string channel;
  std::string content;
};
using CanvasCmd = std::variant<CanvasGet, CanvasSet>;

platform::args::Command canvas_command();
[[nodiscard]] MatchResult<CanvasCmd> canvas_from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch_canvas(CanvasCmd cmd, VornClient& client, OutputFormat format);

// ---- the subcommands ------------------------------------------------------

[[nodiscard]] CommandTask cmd_list_channels(const VornClient& client, List args, OutputFormat format);
[[nodiscard]] CommandTask cmd_get_channel(const VornClient& client, std::string channel);
[[nodiscard]] CommandTask cmd_search_channels(const VornClient& client, Search args);
[[nodiscard]] CommandTask cmd_list_channel_members(const VornClient& client, std::string channel);
[[nodiscard]] CommandTask cmd_create_channel(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_create_channel_from_template(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_update_channel(const VornClient& client, Update args);
[[nodiscard]] CommandTask cmd_set_channel_topic(const VornClient& client, Topic args);
[[nodiscard]] CommandTask cmd_set_channel_purpose(const VornClient& client, Purpose args);
[[nodiscard]] CommandTask cmd_channel_only(const VornClient& client, ChannelOnly args);
[[nodiscard]] CommandTask cmd_add_channel_member(const VornClient& client, AddMember args);
[[nodiscard]] CommandTask cmd_remove_channel_member(const VornClient& client, RemoveMember args);
[[nodiscard]] CommandTask cmd_set_add_policy(const VornClient& client, SetAddPolicy args);
[[nodiscard]] CommandTask cmd_get_canvas(const VornClient& client, std::string channel);
[[nodiscard]] CommandTask cmd_set_canvas(const VornClient& client, CanvasSet args);

// ---- reading ---------------------------------------------------------------

// The kind-39000 events of the channels whose kind-39002 record names the
// client's key, both signed by `relay_key`; `limit` bounds each of the two
// queries.
[[nodiscard]] platform::async::awaitable<Result<std::vector<Json>>> fetch_member_channel_events(
    const VornClient& client, std::string relay_key, std::uint32_t limit);

// One matched channel of `search`, in its declared field order.
struct ChannelSummary {
  std::string channel_id;
  std::string name;
  std::optional<std::string> channel_type;
  std::optional<std::string> visibility;
  bool archived = false;
  std::optional<std::string> about;
  std::optional<std::string> topic;
  std::optional<std::string> purpose;
  std::optional<std::int64_t> ttl_seconds;

  // The last tag of each key decides; no summary without "d" and "name".
  static std::optional<ChannelSummary> from_event(const Json& event);
  std::string to_json() const;
};

std::vector<ChannelSummary> collect_channel_matches(const std::vector<Json>& events, std::string_view needle,
                                                    bool exact, bool include_archived);

// {"channel_id","created_at","description","name"} of a kind-39000 event;
// the first tag of each key decides.
Json extract_channel_metadata(const Json& event);

// True when a tag of the event is exactly [word].
bool has_flag_tag(const Json& event, std::string_view word);

// ---- administration --------------------------------------------------------

// 1..2147483647 seconds, else a user error naming the bound.
[[nodiscard]] Result<std::uint32_t> validate_ttl_seconds(std::int64_t seconds);

// The comma-separated allow list of a deployment, words stripped, empty
// words dropped.
std::vector<std::string> parse_policy_allow_list(std::string_view value);
// The policy word checks, then the deployment's allow list (nullopt: the
// variable is unset or not UTF-8).
[[nodiscard]] Result<void> check_add_policy(std::string_view policy, const std::optional<std::string>& allowed);

// The create answer as printed: the answer's JSON object (an empty one for
// an answer that is not an object) with "channel_id" set, keys sorted. The
// drawn id is printed whatever the relay said, so a refused or lost
// creation can still be looked up.
std::string create_answer_line(std::string_view answer, std::string_view channel_id);

}  // namespace vorn::cli::commands::channels
