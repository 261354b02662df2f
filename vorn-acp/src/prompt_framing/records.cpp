/*
 * Turns relay JSON into the plain text values a prompt shows. json_to_context_message reads one
 * event and leaves its time to context_time_text, which hands integers on to prompt_time_text. A
 * missing or mistyped id or author keeps the struct's default; only a non-object or a missing text
 * content drops the whole message.
 */
#include "vorn-acp/src/prompt_framing/records.hpp"

#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace vorn::acp {

namespace time = platform::time;
using platform::json::Json;

std::string prompt_time_text(std::int64_t unix_seconds) {
  if (!time::is_representable(unix_seconds)) return std::to_string(unix_seconds);
  return time::format_rfc3339(unix_seconds, time::kSecondsPlusZero);
}

std::string context_time_text(const Json& created_at) {
  if (created_at.is_string()) return created_at.get<std::string>();
  if (created_at.is_number_unsigned()) {
    const auto value = created_at.get<std::uint64_t>();
    // Compared while still unsigned: 18446744073709551615 would turn into -1 in the cast below and
    // pass for a moment before 1970.
    if (value > static_cast<std::uint64_t>(time::kMaxRepresentableUnix)) return std::to_string(value);
    return prompt_time_text(static_cast<std::int64_t>(value));
  }
  if (created_at.is_number_integer()) return prompt_time_text(created_at.get<std::int64_t>());
  return "unknown";
}

std::optional<ContextMessage> json_to_context_message(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto content = event.find("content");
  if (content == event.end() || !content->is_string()) return std::nullopt;
  ContextMessage m;
  m.content = content->get<std::string>();
  if (const auto id = event.find("id"); id != event.end() && id->is_string()) m.id = id->get<std::string>();
  if (const auto author = event.find("pubkey"); author != event.end() && author->is_string()) {
    m.author = author->get<std::string>();
  }
  if (const auto at = event.find("created_at"); at != event.end()) m.time = context_time_text(*at);
  return m;
}

}  // namespace vorn::acp
