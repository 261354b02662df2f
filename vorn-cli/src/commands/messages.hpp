#pragma once
// The `messages` group: sending (with mentions, attachments, replies and
// custom emoji), reading a channel, a thread or a search, and the edits,
// deletions, diffs and votes that name an existing message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::messages {

using platform::json::Json;

struct SendMessageParams {
  std::string channel;
  std::string content;
  std::optional<std::uint16_t> kind;
  std::optional<std::string> reply_to;
  bool broadcast = false;
  std::vector<std::string> files;
  std::vector<std::string> mentions;
};

struct SendDiffParams {
  std::string channel;
  std::string diff;
  std::string repo;
  std::string commit;
  std::optional<std::string> file;
  std::optional<std::string> parent_commit;
  std::optional<std::string> source_branch;
  std::optional<std::string> target_branch;
  std::optional<std::uint32_t> pr;
  std::optional<std::string> lang;
  std::optional<std::string> description;
  std::optional<std::string> reply_to;
};

struct Edit {
  std::string event;
  std::string content;
};

struct Delete {
  std::string event;
  std::optional<platform::uuid::Uuid> action_id;
  std::optional<std::string> reason_code;
  std::optional<std::string> public_reason;
};

struct Get {
  std::string channel;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> since;
  std::optional<std::string> kinds;
};

struct Thread {
  std::optional<std::string> channel;
  std::optional<std::string> event;
  std::optional<std::string> link;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> depth_limit;
};

struct Search {
  std::optional<std::string> query;
  std::optional<std::string> author;
  std::optional<std::uint64_t> since;
  std::optional<std::uint32_t> limit;
};

struct Vote {
  std::string event;
  std::string direction;
};

// In the group's order: send, send-diff, edit, delete, get, thread, search, vote.
using MessagesCmd = std::variant<SendMessageParams, SendDiffParams, Edit, Delete, Get, Thread, Search, Vote>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<MessagesCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(MessagesCmd cmd, VornClient& client, OutputFormat format);

[[nodiscard]] CommandTask cmd_send_message(const VornClient& client, SendMessageParams params);
[[nodiscard]] CommandTask cmd_send_diff_message(const VornClient& client, SendDiffParams params);
[[nodiscard]] CommandTask cmd_edit_message(const VornClient& client, std::string event, std::string content);
[[nodiscard]] CommandTask cmd_delete_message(const VornClient& client, std::string event, Delete options);
[[nodiscard]] CommandTask cmd_vote_on_post(const VornClient& client, std::string event, std::string direction);
[[nodiscard]] CommandTask cmd_get_messages(const VornClient& client, Get args, OutputFormat format);
[[nodiscard]] CommandTask cmd_get_thread(const VornClient& client, Thread args, OutputFormat format);
[[nodiscard]] CommandTask cmd_search(const VornClient& client, Search args, OutputFormat format);

// ---- mentions ------------------------------------------------------------

inline constexpr std::size_t kMaxMentions = 50;

// Each value trimmed and read as hex, npub or "nostr:npub"; lower-case hex,
// first occurrence kept, at most 50.
[[nodiscard]] Result<std::vector<std::string>> normalize_explicit_mentions(const std::vector<std::string>& values);

// Lower-cased profile name -> the authors carrying it, in answer order.
struct ProfileNames {
  std::vector<std::pair<std::string, std::vector<std::string>>> by_name;
  std::vector<std::string> known;  // as written, in answer order

  const std::vector<std::string>* find(std::string_view lower_name) const;
};
ProfileNames profile_names(const std::vector<Json>& profiles);

[[nodiscard]] Result<std::vector<std::string>> resolve_names_to_pubkeys(const std::vector<std::string>& names,
                                                                        const ProfileNames& map, bool lenient);
[[nodiscard]] Result<std::vector<std::string>> merge_message_mentions(const std::vector<std::string>& explicit_keys,
                                                                      const std::vector<std::string>& uri_keys,
                                                                      const std::vector<std::string>& resolved);
[[nodiscard]] Result<std::vector<std::string>> dm_recipient_mentions(std::string_view own_key,
                                                                     const std::vector<std::string>& dm_members,
                                                                     std::vector<std::string> mentions);
std::vector<std::string> missing_members(const std::vector<std::string>& mentions,
                                         const std::vector<std::string>& members);
// The user_error whose message is the JSON of the missing keys and the
// add-member hint for `channel_text`.
CliError membership_error(std::string_view channel_text, const std::vector<std::string>& missing);
std::vector<std::string> event_mention_pubkeys(const platform::nostr::Event& event);

// ---- reading ---------------------------------------------------------------

// The numbers of a --kinds text; pieces that are no unsigned decimal are
// skipped.
std::vector<std::uint64_t> parse_kinds_list(std::string_view text);
// The normalised events as printed: unchanged for json, reduced to
// content, created_at and id for compact.
std::string format_events(std::string_view normalized, OutputFormat format);
// A /query answer as printed: its events (none when it is not a JSON array)
// ordered by "created_at" (stable; a missing or negative time counts as 0),
// normalised, formatted and written as one line.
enum class EventOrder { oldest_first, newest_first, as_received };
[[nodiscard]] CommandResult print_events(std::string_view answer, EventOrder order, OutputFormat format);

// The root (64 lower-case hex) of the thread holding `event`, which must
// lie in `channel`; a link's thread root, when given, must be that root.
[[nodiscard]] Result<std::string> resolve_thread_target(const platform::uuid::Uuid& channel, std::string_view id,
                                                        const std::optional<std::string>& link_root, const Json& event);

}  // namespace vorn::cli::commands::messages
