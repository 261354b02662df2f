#pragma once
// What the relay knows about a turn's channel and conversation, carried into
// the prompt: channel details, the earlier messages of a thread or direct
// conversation, and the profiles of the people involved. Plain values, copied
// freely.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_fwd.hpp"

namespace vorn::acp {

struct PromptChannelInfo {
  std::string name = "unknown";      // the metadata's "name" tag
  std::string channel_type;          // "dm", "private" or "stream"
  std::optional<std::string> about;  // trimmed, never empty

  bool is_dm() const { return channel_type == "dm"; }
  bool operator==(const PromptChannelInfo&) const = default;
};

struct ContextMessage {
  std::string id;  // empty when the event object had none
  std::string author = "unknown";
  std::string time = "unknown";  // RFC 3339 ("+00:00"), or the relay's own text
  std::string content;

  bool operator==(const ContextMessage&) const = default;
};

struct ConversationContext {
  enum class Kind { Thread, Conversation };
  Kind kind = Kind::Thread;
  bool root_included = false;  // thread kind: the root is the first message
  bool truncated = false;
  std::uint64_t total = 0;
  std::vector<ContextMessage> messages;  // oldest first, never empty

  bool operator==(const ConversationContext&) const = default;
};

struct PromptProfile {
  std::optional<std::string> name;  // "display_name" when present, else "name"
  std::optional<std::string> nip05;
  bool is_agent = false;  // its owner attestation verifies

  bool operator==(const PromptProfile&) const = default;
};

// Keyed by the author's public key in 64 lowercase hex.
using ProfileMap = std::map<std::string, PromptProfile>;

// One event object of a relay answer as a context message; nothing when its
// "content" is not a text.
std::optional<ContextMessage> json_to_context_message(const platform::json::Json& event);

// The message time of a "created_at" value: a text as it is, an integer as
// RFC 3339 with "+00:00" (its decimal digits outside the calendar range),
// anything else "unknown".
std::string context_time_text(const platform::json::Json& created_at);

// An event's Unix time as the prompt writes it: RFC 3339 with whole seconds
// and "+00:00", or the decimal seconds outside the calendar range.
std::string prompt_time_text(std::int64_t unix_seconds);

}  // namespace vorn::acp
