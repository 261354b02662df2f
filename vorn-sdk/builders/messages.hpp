#pragma once
// Conversation text: channel messages, edits, deletions, diff messages,
// forum posts, comments and votes, the channel canvas and plain notes, with
// the thread, mention and attachment tag helpers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders {

using platform::uuid::Uuid;

// Where a reply sits: the first event of the thread and the event answered.
struct ThreadRef {
  EventId root{};
  EventId parent{};
};

struct DiffMeta {
  std::string repo_url;
  std::string commit_sha;
  std::optional<std::string> file_path;
  std::optional<std::string> parent_commit;
  // Source branch, target branch.
  std::optional<std::pair<std::string, std::string>> branch;
  std::optional<std::uint32_t> pr_number;
  std::optional<std::string> lang;
  std::optional<std::string> description;
  bool truncated = false;
  std::optional<std::string> alt;
};

struct DeleteMessageOptions {
  std::optional<Uuid> action_id;
  std::optional<std::string> reason_code;
  std::optional<std::string> public_reason;
};

enum class VoteDirection { Up, Down };

// NIP-10 marked "e" tags: root then reply, or a single reply tag when the
// parent is the root.
[[nodiscard]] Result<void> thread_tags(const ThreadRef& thread, std::vector<Tag>& tags);
// One ["p", key] per distinct mention, lower-cased; more than 50 entries fail.
[[nodiscard]] Result<void> mention_tags(const std::vector<std::string>& mentions, std::vector<Tag>& tags);
// One tag per attachment, copied as given.
[[nodiscard]] Result<void> imeta_tags(const std::vector<Tag>& attachments, std::vector<Tag>& tags);

// Kind 9. Self-tagging allowed, so a mention of the author survives signing.
[[nodiscard]] Result<UnsignedEvent> build_message(const Uuid& channel, std::string_view content,
                                                  const std::optional<ThreadRef>& thread,
                                                  const std::vector<std::string>& mentions, bool broadcast,
                                                  const std::vector<Tag>& attachments,
                                                  const std::vector<Tag>& emoji_tags);
// Kind 40003.
[[nodiscard]] Result<UnsignedEvent> build_edit(const Uuid& channel, const EventId& edited, std::string_view content);
// Kind 9005.
[[nodiscard]] Result<UnsignedEvent> build_delete_message_with_options(const Uuid& channel, const EventId& deleted,
                                                                      const DeleteMessageOptions& options);
// Kind 40008.
[[nodiscard]] Result<UnsignedEvent> build_diff_message(const Uuid& channel, std::string_view diff, const DiffMeta& meta,
                                                       const std::optional<ThreadRef>& thread);
// Kind 45001.
[[nodiscard]] Result<UnsignedEvent> build_forum_post(const Uuid& channel, std::string_view content,
                                                     const std::vector<std::string>& mentions,
                                                     const std::vector<Tag>& attachments);
// Kind 45003.
[[nodiscard]] Result<UnsignedEvent> build_forum_comment(const Uuid& channel, std::string_view content,
                                                        const ThreadRef& thread,
                                                        const std::vector<std::string>& mentions,
                                                        const std::vector<Tag>& attachments);
// Kind 45002, content "+" or "-".
[[nodiscard]] Result<UnsignedEvent> build_vote(const Uuid& channel, const EventId& target, VoteDirection direction);
// Kind 40100; the canvas text is not bounded.
[[nodiscard]] Result<UnsignedEvent> build_set_canvas(const Uuid& channel, std::string_view text);
// Kind 1, optionally a reply to another note.
[[nodiscard]] Result<UnsignedEvent> build_note(std::string_view content, const std::optional<EventId>& reply_to);

}  // namespace vorn::sdk::builders
