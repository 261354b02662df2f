#pragma once
// The pure side of event submission: which failures leave the outcome of a
// write open, and the readers and printer of the relay's write answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {

// Ban, unban, timeout, lift a timeout, resolve a report.
inline constexpr std::uint32_t kFirstModerationKind = 9040;
inline constexpr std::uint32_t kLastModerationKind = 9044;
inline constexpr std::string_view kRateLimitedPrefix = "rate-limited:";

bool is_moderation_kind(std::uint32_t kind);

// What the record of a write shows before the write is sent again
// (VornClient::submit_event's ResendCheck).
enum class Resend {
  // Nothing has come to stand at or after the write: send it again.
  Send,
  // An earlier attempt stored it: it is not sent again, and answers as
  // accepted.
  Stored,
};

// Whether a failure of a write may have reached the relay and been stored:
// time-outs after connecting, send and read failures, and HTTP 502-504.
bool is_stored_event_exhaustion_ambiguous(const CliError& error);

// A write answer whose message is "duplicate" or "duplicate: <reason>".
bool is_duplicate_answer(std::string_view answer);

// The answer of a write known to be stored: {"accepted":true,"event_id":id,"message":""}.
std::string accepted_answer(std::string_view event_id);

// {"accepted","event_id","message"} of a write answer; any other text as it is.
std::string normalize_write_response(std::string_view answer);
// The answer as compact sorted JSON on stdout, with key = value added when
// the write was accepted.
void print_create_response(std::string_view answer, std::string_view key, std::string_view value);
// The same line without printing it (no line feed).
std::string create_response_line(std::string_view answer, std::string_view key, std::string_view value);

// The relay's "error" text, else its "message" text.
std::optional<std::string> extract_relay_message_field(std::string_view answer);
// A member of the JSON reply carried as "response:{...}" in "message".
std::optional<std::string> extract_relay_response_field(std::string_view answer, std::string_view field);

// The filter that reads back the current head of the event's slot: the
// newest event of a replaceable kind, of an addressable kind and "d" value,
// or the event itself by id.
platform::json::Json head_filter(std::uint32_t kind, std::string_view pubkey, std::string_view id,
                                 std::string_view d_tag);

}  // namespace vorn::cli::client
