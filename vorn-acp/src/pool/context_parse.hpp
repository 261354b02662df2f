#pragma once
// The relay reads of a prompt turn, their filters and how their answers
// become prompt context: channel details, huddle instructions, the canvas
// section, thread and direct-message context, and author profiles. Pure; the
// reads themselves are in context_fetch.hpp.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/prompt_framing/records.hpp"
#include "vorn-acp/src/queue/queue.hpp"

namespace vorn::acp {

inline constexpr std::uint32_t kChannelMetadataEventKind = 39000;
inline constexpr std::uint32_t kHuddleInstructionsKind = 48106;
inline constexpr std::uint32_t kCanvasKind = 40100;
inline constexpr std::uint32_t kChannelMessageKind = 9;
inline constexpr std::uint32_t kThreadReplyKind = 40002;
inline constexpr std::uint32_t kProfileKind = 0;

// ---- filters (each a NIP-01 filter object) ----
platform::json::Json channel_info_filter(const Uuid& channel);
platform::json::Json huddle_instructions_filter(const Uuid& channel, std::string_view owner_hex);
platform::json::Json canvas_filter(const Uuid& channel);
platform::json::Json dm_context_filter(const Uuid& channel, std::uint32_t limit);
// The root (it must carry the channel's "h" tag), the replies and the
// agent's own replies: one request.
platform::json::Json thread_context_filters(const Uuid& channel, std::string_view root, std::uint32_t limit,
                                            std::string_view own_pubkey_hex);
// The replies filter with limit 0, for "/count".
platform::json::Json thread_count_filter(const Uuid& channel, std::string_view root);
platform::json::Json profiles_filter(const std::vector<std::string>& pubkeys);

// ---- answers ----
// The first event's "name" and "about" tags (a later tag replaces an
// earlier one; one without a text value clears it) and the channel type.
std::optional<PromptChannelInfo> channel_info_from_query_response(const platform::json::Json& answer);
// The owner's verified kind-48106 instructions for the channel; silent on
// every failure.
std::optional<std::string> huddle_instructions_from_query_response(const platform::json::Json* first,
                                                                   std::string_view channel,
                                                                   std::string_view owner_hex);
// The rendered "channel-canvas" section of the first canvas event; each
// refusal logs its reason.
std::optional<std::string> canvas_section_from_query_response(const platform::json::Json* first,
                                                              std::string_view channel);
std::string render_canvas_section(std::string_view event_id, std::string_view last_modified, std::string_view channel);

std::optional<ConversationContext> parse_nostr_dm_response(const platform::json::Json& answer, std::uint32_t limit);
// A root found in the answer counts only when its first "h" tag names
// `channel`; a root of another conversation is left out.
std::optional<ConversationContext> parse_nostr_thread_response_with_meta(const platform::json::Json& answer,
                                                                         std::string_view root, std::uint32_t limit,
                                                                         std::string_view own_pubkey_hex,
                                                                         std::string_view channel);

std::set<std::string> conversation_context_event_ids(const std::optional<ConversationContext>& context);
// The context without the messages named in either set; nothing when no
// message is left.
std::optional<ConversationContext> conversation_context_delta(const ConversationContext& context,
                                                              const std::set<std::string>& delivered,
                                                              const std::set<std::string>& batch_ids);
// Authors of the batch's events (new and cancelled), the keys they mention
// and the authors of the delivered context: lowercase 64-hex keys, distinct,
// sorted.
std::vector<std::string> collect_prompt_pubkeys(const FlushBatch& batch,
                                                const std::optional<ConversationContext>& context);
// A profile is an agent's only when its owner attestation verifies for its
// author.
std::optional<ProfileMap> parse_kind0_profile_lookup(const platform::json::Json& answer);

// The first "h" tag's value of an event object.
std::optional<std::string> first_h_tag(const platform::json::Json& event);

}  // namespace vorn::acp
