/*
 * Shared helpers for the commands: reading environment text, marking events with their git origin,
 * judging relay answers and writing output. with_git_provenance adds at most one tag, taken from
 * the environment, and has to run before signing because a Nostr signature covers the tags. After
 * submission write_refusal decides whether the relay accepted the event, and parse_write_response
 * builds on it to report duplicates as conflicts.
 */
#include "vorn-cli/src/commands/commands.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands {

namespace {

// Counted in UTF-8 bytes after trimming: 128 two-byte letters fit, 129 do not.
constexpr std::size_t kMaxAgentNameBytes = 256;

// Compares code points, not bytes, because UTF-8 continuation bytes overlap the range 0x7F to
// 0x9F. "À" is stored as C3 80 and a byte test would reject it, while its code point U+00C0
// passes. The text must be valid UTF-8, which env_text has already ensured.
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = platform::text::decode_utf8(s.substr(i));
    if (d.value <= 0x1F || (d.value >= 0x7F && d.value <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

Result<platform::nostr::UnsignedEvent> append(platform::nostr::UnsignedEvent builder, std::string_view name,
                                              std::string_view value) {
  auto tag = sdk::builders::tag({name, value});
  if (!tag) return std::unexpected(CliError::other("invalid git origin tag: " + tag.error().message()));
  builder.tags.push_back(std::move(*tag));
  return builder;
}

}  // namespace

// A variable set to nothing gives an empty string, not nullopt. The value is copied because a
// later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The channel takes precedence, and the agent name is read only when no channel is set. A channel
// that is set but does not parse is an error; it does not fall back to the agent name.
Result<platform::nostr::UnsignedEvent> with_git_provenance(platform::nostr::UnsignedEvent builder) {
  if (const auto channel = env_text("VORN_GIT_ORIGIN_CHANNEL_ID")) {
    // Canonical, as every "h" tag: the relay matches channel filters by exact text.
    const auto uuid = platform::uuid::Uuid::parse(platform::text::trim(*channel));
    if (!uuid) return std::unexpected(CliError::other("invalid git origin channel ID"));
    return append(std::move(builder), "h", uuid->to_string());
  }
  if (const auto agent = env_text("VORN_GIT_ORIGIN_AGENT_NAME")) {
    const std::string_view trimmed = platform::text::trim(*agent);
    if (trimmed.empty() || trimmed.size() > kMaxAgentNameBytes || has_control_char(trimmed))
      return std::unexpected(CliError::other("invalid private-conversation agent name"));
    return append(std::move(builder), "vorn-origin-agent", trimmed);
  }
  return builder;
}

std::optional<CliError> write_refusal(std::string_view body) {
  const auto parsed = platform::json::parse(body);
  if (!parsed)
    return CliError::other("relay response is not JSON: " + parsed.error().message() + " (" + std::string(body) + ")");
  const platform::json::Json& answer = *parsed;
  // Starts as refused, so only a boolean true under "accepted" counts. {"accepted":"true"}, an
  // array or a missing field are all reported as rejections.
  bool accepted = false;
  std::string message;
  if (answer.is_object()) {
    if (const auto it = answer.find("accepted"); it != answer.end() && it->is_boolean()) accepted = it->get<bool>();
    if (const auto it = answer.find("message"); it != answer.end() && it->is_string()) message = it->get<std::string>();
  }
  if (!accepted) return CliError::other("relay rejected event: " + message);
  return std::nullopt;
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_stdout(text);
}

void print_notice(std::string_view line) { write_stderr(std::string(line) + "\n"); }

Result<std::string> parse_write_response(std::string_view body, std::string_view conflict_message) {
  // Refusal is tested before duplication, so a rejected event is never reported as a conflict.
  if (auto refusal = write_refusal(body)) return std::unexpected(std::move(*refusal));
  if (client::is_duplicate_answer(body)) return std::unexpected(CliError::conflict(std::string(conflict_message)));
  return client::normalize_write_response(body);
}

}  // namespace vorn::cli::commands
