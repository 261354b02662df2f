/*
 * Turns errors and stop reasons into text, and the agent's stop reason text into a value. The
 * error texts are matched word for word by the client's tests, so a change of wording here has to
 * be made there too.
 */
#include "vorn-acp/src/acp/error.hpp"

#include "platform/text/ascii.hpp"
#include "platform/time/duration.hpp"

namespace vorn::acp {

using platform::time::format_duration;

// The kind decides which fields are used. For HardTimeout the duration is the silence before the
// end, not the limit that was exceeded.
std::string AcpError::message() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + text;
    case Kind::Json:
      return "JSON error: " + text;
    case Kind::AgentExited:
      return "Agent process exited unexpectedly";
    case Kind::IdleTimeout:
      return "Idle timeout — no agent activity for " + format_duration(duration);
    case Kind::HardTimeout:
      return "Hard turn timeout exceeded (silence " + format_duration(duration) + ")";
    case Kind::CancelTimeout:
      return "Agent did not stop within " + format_duration(duration) + " after cancellation";
    case Kind::RequestTimeout:
      return "Request timeout — agent did not respond within " + format_duration(duration);
    case Kind::WriteTimeout:
      return "Write timeout — agent stopped reading stdin (blocked for " + format_duration(duration) + ")";
    case Kind::Protocol:
      return "Protocol error: " + text;
    case Kind::Agent:
      return "Agent reported error (code " + std::to_string(code) + "): " + text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// Underscores are kept, so "END_TURN" matches but "EndTurn", the form to_string returns, does not.
std::optional<StopReason> stop_reason_from_str(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = platform::text::ascii::to_lower(c);
  if (lower == "end_turn") return StopReason::EndTurn;
  if (lower == "cancelled") return StopReason::Cancelled;
  if (lower == "max_tokens") return StopReason::MaxTokens;
  if (lower == "max_turn_requests") return StopReason::MaxTurnRequests;
  if (lower == "refusal") return StopReason::Refusal;
  return std::nullopt;
}

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::Cancelled:
      return "Cancelled";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::MaxTurnRequests:
      return "MaxTurnRequests";
    case StopReason::Refusal:
      return "Refusal";
  }
  // Needed for a value outside the enumerators.
  return "EndTurn";
}

}  // namespace vorn::acp
