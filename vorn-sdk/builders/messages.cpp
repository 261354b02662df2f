/*
 * Turns typed arguments into unsigned events for conversation text. A builder checks its input
 * where it has limits, collects tags in a local vector, and hands kind, tags and content to
 * make_event. The first step that fails ends the build with its error, so the order of the checks
 * decides which error a caller sees. The thread, mention and attachment helpers append to the
 * caller's vector, so call order is also tag order, which the tests compare exactly.
 */
#include "vorn-sdk/builders/messages.hpp"

#include <string>
#include <unordered_set>

#include "platform/text/ascii.hpp"
#include "vorn-sdk/builders/detail.hpp"

namespace vorn::sdk::builders {

using detail::make_event;

namespace {

// Compared with the raw list length, before duplicates are dropped: 51 copies of one key are too
// many.
constexpr std::size_t kMaxMentions = 50;

bool has_web_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// The empty third element holds a place, so that the marker stays fourth in the tag.
Result<void> thread_tags(const ThreadRef& thread, std::vector<Tag>& tags) {
  const std::string root = event_id_hex(thread.root);
  // Comparing the ids picks the form: root 11.. with parent 11.. gives one tag, root 11.. with
  // parent 22.. gives two.
  if (thread.root == thread.parent) return append_tag(tags, {"e", root, "", "reply"});
  VORN_SDK_TRY(append_tag(tags, {"e", root, "", "root"}));
  return append_tag(tags, {"e", event_id_hex(thread.parent), "", "reply"});
}

// Keys keep the order of their first appearance and are not checked as hex: "Bob", "bob", "" gives
// "bob" and "".
Result<void> mention_tags(const std::vector<std::string>& mentions, std::vector<Tag>& tags) {
  if (mentions.size() > kMaxMentions) return std::unexpected(SdkError::too_many_mentions());
  std::unordered_set<std::string> seen;
  for (const auto& m : mentions) {
    // Lower-casing has to come before the set lookup, or two spellings of one key would give two
    // tags.
    std::string key = platform::text::ascii::to_lower(m);
    if (!seen.insert(key).second) continue;
    VORN_SDK_TRY(append_tag(tags, {"p", key}));
  }
  return {};
}

Result<void> imeta_tags(const std::vector<Tag>& attachments, std::vector<Tag>& tags) {
  // Copies the attachment, leaving the caller's list as it was. An empty one fails with
  // invalid_tag, where an unfit emoji tag in build_message is merely skipped.
  for (const auto& a : attachments) VORN_SDK_TRY(append_tag(tags, std::vector<std::string>(a)));
  return {};
}

// Tags come out as channel, thread, mentions, broadcast, attachments, emoji. Size is checked
// first, so oversized content is reported even when the mentions are too many as well.
Result<UnsignedEvent> build_message(const Uuid& channel, std::string_view content,
                                    const std::optional<ThreadRef>& thread, const std::vector<std::string>& mentions,
                                    bool broadcast, const std::vector<Tag>& attachments,
                                    const std::vector<Tag>& emoji_tags) {
  VORN_SDK_TRY(check_content_size(content));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  if (thread) VORN_SDK_TRY(thread_tags(*thread, tags));
  VORN_SDK_TRY(mention_tags(mentions, tags));
  if (broadcast) VORN_SDK_TRY(append_tag(tags, {"broadcast", "1"}));
  VORN_SDK_TRY(imeta_tags(attachments, tags));
  for (const auto& e : emoji_tags) {
    // The size test also guards e[0] against an empty tag. Entries of another shape are dropped
    // without an error.
    if (e.size() != 3 || e[0] != "emoji") continue;
    VORN_SDK_TRY(append_tag(tags, std::vector<std::string>(e)));
  }
  return make_event(9, std::move(tags), content, /*allow_self_tagging=*/true);
}

// The "e" tag naming the edited event has no marker, unlike the thread tags.
Result<UnsignedEvent> build_edit(const Uuid& channel, const EventId& edited, std::string_view content) {
  VORN_SDK_TRY(check_content_size(content));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(edited)}));
  return make_event(40003, std::move(tags), content);
}

// An option counts as given once it is set, even to an empty string: public_reason "" still writes
// its tag. Values are not trimmed.
Result<UnsignedEvent> build_delete_message_with_options(const Uuid& channel, const EventId& deleted,
                                                        const DeleteMessageOptions& options) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(deleted)}));
  if (options.action_id) VORN_SDK_TRY(append_tag(tags, {"action_id", options.action_id->to_string()}));
  if (options.reason_code) VORN_SDK_TRY(append_tag(tags, {"reason_code", *options.reason_code}));
  if (options.public_reason) VORN_SDK_TRY(append_tag(tags, {"public_reason", *options.public_reason}));
  return make_event(9005, std::move(tags), "");
}

// All metadata is checked before the first tag is built, in the order size, URL, commit, parent
// commit, branch, pull request number.
Result<UnsignedEvent> build_diff_message(const Uuid& channel, std::string_view diff, const DiffMeta& meta,
                                         const std::optional<ThreadRef>& thread) {
  VORN_SDK_TRY(check_content_size(diff, kMaxDiffContentBytes));
  if (!has_web_scheme(meta.repo_url))
    return std::unexpected(SdkError::invalid_diff_metadata("repo_url must start with http:// or https://"));
  // Seven is a minimum, so shortened hashes pass. The tag keeps the hash as given, including upper
  // case.
  VORN_SDK_TRY(check_hex_len(meta.commit_sha, 7, "commit_sha"));
  if (meta.parent_commit) VORN_SDK_TRY(check_hex_len(*meta.parent_commit, 7, "parent_commit"));
  // No branch at all is fine, but a pair with one empty half is refused.
  if (meta.branch && (meta.branch->first.empty() || meta.branch->second.empty()))
    return std::unexpected(SdkError::invalid_diff_metadata("branch requires both source and target to be non-empty"));
  // The type is unsigned, so zero is the one value that is not positive.
  if (meta.pr_number && *meta.pr_number == 0)
    return std::unexpected(SdkError::invalid_diff_metadata("pr_number must be positive"));

  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"repo", meta.repo_url}));
  VORN_SDK_TRY(append_tag(tags, {"commit", meta.commit_sha}));
  if (meta.file_path) VORN_SDK_TRY(append_tag(tags, {"file", *meta.file_path}));
  if (meta.parent_commit) VORN_SDK_TRY(append_tag(tags, {"parent-commit", *meta.parent_commit}));
  if (meta.branch) VORN_SDK_TRY(append_tag(tags, {"branch", meta.branch->first, meta.branch->second}));
  if (meta.pr_number) VORN_SDK_TRY(append_tag(tags, {"pr", std::to_string(*meta.pr_number)}));
  if (meta.lang) VORN_SDK_TRY(append_tag(tags, {"l", *meta.lang}));
  if (meta.description) VORN_SDK_TRY(append_tag(tags, {"description", *meta.description}));
  // Written only when true; a complete diff gets no such tag.
  if (meta.truncated) VORN_SDK_TRY(append_tag(tags, {"truncated", "true"}));
  if (meta.alt) VORN_SDK_TRY(append_tag(tags, {"alt", *meta.alt}));
  if (thread) VORN_SDK_TRY(thread_tags(*thread, tags));
  return make_event(40008, std::move(tags), diff);
}

Result<UnsignedEvent> build_forum_post(const Uuid& channel, std::string_view content,
                                       const std::vector<std::string>& mentions, const std::vector<Tag>& attachments) {
  VORN_SDK_TRY(check_content_size(content));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(mention_tags(mentions, tags));
  VORN_SDK_TRY(imeta_tags(attachments, tags));
  return make_event(45001, std::move(tags), content, /*allow_self_tagging=*/true);
}

// The thread is required here, so a comment carries at least one "e" tag.
Result<UnsignedEvent> build_forum_comment(const Uuid& channel, std::string_view content, const ThreadRef& thread,
                                          const std::vector<std::string>& mentions,
                                          const std::vector<Tag>& attachments) {
  VORN_SDK_TRY(check_content_size(content));
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(thread_tags(thread, tags));
  VORN_SDK_TRY(mention_tags(mentions, tags));
  VORN_SDK_TRY(imeta_tags(attachments, tags));
  return make_event(45003, std::move(tags), content, /*allow_self_tagging=*/true);
}

// The direction travels in the content; the "e" tag names the event voted on.
Result<UnsignedEvent> build_vote(const Uuid& channel, const EventId& target, VoteDirection direction) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(target)}));
  return make_event(45002, std::move(tags), direction == VoteDirection::Up ? "+" : "-");
}

Result<UnsignedEvent> build_set_canvas(const Uuid& channel, std::string_view text) {
  std::vector<Tag> tags;
  VORN_SDK_TRY(append_tag(tags, {"h", channel.to_string()}));
  return make_event(40100, std::move(tags), text);
}

// The one builder here without a channel tag. A reply names just the note it answers, with no root
// tag.
Result<UnsignedEvent> build_note(std::string_view content, const std::optional<EventId>& reply_to) {
  VORN_SDK_TRY(check_content_size(content));
  std::vector<Tag> tags;
  if (reply_to) VORN_SDK_TRY(append_tag(tags, {"e", event_id_hex(*reply_to), "", "reply"}));
  return make_event(1, std::move(tags), content);
}

}  // namespace vorn::sdk::builders
