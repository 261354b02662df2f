#pragma once
// A turn's batch and context become the text blocks of "session/prompt".
// Most blocks are semantic sections, a named pseudo-tag around a body, so the
// agent can tell standing instructions, the conversation's scope and history
// and this turn's events apart. Everything here is pure.
//
// Bodies that come from outside (message content, tags, names, channel
// descriptions) pass through neutralize_framing_tags, so a message cannot
// close a section and forge one of its own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/prompt_framing/records.hpp"
#include "vorn-acp/src/queue/queue.hpp"

namespace vorn::acp {

// The standing sections of a prompt, in this order.
struct StandingContext {
  std::optional<std::string> base;                 // "base"
  std::optional<std::string> system;               // "system"
  std::optional<std::string> team_instructions;    // "team-instructions"
  std::optional<std::string> core_memory;          // "core-memory"
  std::optional<std::string> huddle_instructions;  // "huddle-instructions"
  std::optional<std::string> channel_canvas;       // "channel-canvas"

  std::vector<std::string> sections() const;
};

// The thread position of one event.
struct ThreadTags {
  std::vector<std::string> mentions;  // "p" tag values, in tag order
  std::optional<std::string> root;    // lowercase; present exactly when parent is
  std::optional<std::string> parent;

  bool threaded() const { return root.has_value(); }
  bool operator==(const ThreadTags&) const = default;
};

struct PromptInputs {
  StandingContext standing;
  std::optional<PromptChannelInfo> channel_info;
  std::optional<ConversationContext> context;
  std::optional<ProfileMap> profiles;
  bool context_previously_delivered = false;
  bool standing_via_system_prompt = false;
  bool standing_in_session = false;
};

// The names of the prompt's sections.
namespace section {
inline constexpr std::string_view kBase = "base";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kTeamInstructions = "team-instructions";
inline constexpr std::string_view kCoreMemory = "core-memory";
inline constexpr std::string_view kHuddleInstructions = "huddle-instructions";
inline constexpr std::string_view kChannelCanvas = "channel-canvas";
inline constexpr std::string_view kContext = "context";
inline constexpr std::string_view kThreadContext = "thread-context";
inline constexpr std::string_view kConversationContext = "conversation-context";
inline constexpr std::string_view kEvent = "vorn-event";
inline constexpr std::string_view kEvents = "vorn-events";
inline constexpr std::string_view kSteerCancelled = "what-you-were-working-on";
inline constexpr std::string_view kSteerNew = "new-message-arrived-while-you-were-working";
inline constexpr std::string_view kInterruptCancelled = "previous-request-interrupted-before-completion";
inline constexpr std::string_view kInterruptNew = "new-request-supersedes-previous";
}  // namespace section

inline constexpr std::string_view kCoreMemoryLegacyHeading = "Agent Memory — core";
inline constexpr std::string_view kChannelCanvasLegacyHeading = "Channel Canvas";

std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& inputs);

ThreadTags parse_thread_tags(const platform::nostr::Event& event);

std::string format_event_block(const Uuid& channel, const std::optional<PromptChannelInfo>& channel_info,
                               const platform::nostr::Event& event, const std::optional<ProfileMap>& profiles);
// "label (key)" when a label resolves, else the key as given.
std::string format_prompt_actor(std::string_view pubkey, const std::optional<ProfileMap>& profiles);
// The profile's name, else its NIP-05, trimmed and cut to 64 characters.
std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const std::optional<ProfileMap>& profiles);
// False exactly when the author and every mention are attested agents.
bool turn_is_human_facing(std::string_view author, const std::vector<std::string>& mentions,
                          const ProfileMap& profiles);
// A slash command that the single event of the batch starts with, after
// leading mentions; passed to the agent unchanged as the whole prompt.
std::optional<std::string> slash_command_for_batch(const FlushBatch& batch,
                                                   const std::vector<std::string>& mention_names);

void append_reply_instruction(std::string& text, std::string_view reply_to);
void append_channel_description(std::string& text, const std::optional<PromptChannelInfo>& channel_info);

std::string semantic_section(std::string_view name, std::string_view body);
std::string semantic_section_with_attributes(std::string_view name,
                                             const std::vector<std::pair<std::string, std::string>>& attributes,
                                             std::string_view body);
// An already framed body is kept; otherwise a leading "[heading]\n" line is
// dropped and the rest framed.
std::string normalize_semantic_section(std::string_view name, std::string_view legacy_heading, std::string_view body);
std::string escape_attribute(std::string_view value);

// Every "<" that opens a tag of one of the prompt's section names ("<name",
// "</name", blanks allowed after "<" and "/", any letter case) becomes
// "&lt;"; all other text is kept byte for byte.
std::string neutralize_framing_tags(std::string_view text);

}  // namespace vorn::acp
