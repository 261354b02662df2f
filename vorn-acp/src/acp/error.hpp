#pragma once
// The ACP client's error type and the stop reasons of a prompt turn.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::acp {

struct AcpError {
  enum class Kind {
    Io,              // "IO error: {}"
    Json,            // "JSON error: {}"
    AgentExited,     // "Agent process exited unexpectedly"
    IdleTimeout,     // "Idle timeout — no agent activity for {}"
    HardTimeout,     // "Hard turn timeout exceeded (silence {})"
    CancelTimeout,   // "Agent did not stop within {} after cancellation"
    RequestTimeout,  // "Request timeout — agent did not respond within {}"
    WriteTimeout,    // "Write timeout — agent stopped reading stdin (blocked for {})"
    Protocol,        // "Protocol error: {}"
    Agent,           // "Agent reported error (code {}): {}"
  };
  Kind kind = Kind::Io;
  std::string text;                     // Io, Json, Protocol, Agent
  std::chrono::nanoseconds duration{};  // the time-outs
  std::int64_t code = 0;                // Agent

  std::string message() const;

  static AcpError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AcpError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static AcpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static AcpError agent_exited() { return {Kind::AgentExited}; }
  static AcpError agent(std::int64_t code, std::string message) { return {Kind::Agent, std::move(message), {}, code}; }
  static AcpError timeout(Kind kind, std::chrono::nanoseconds d) { return {kind, {}, d}; }
};

enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };

// ASCII letters lower-cased, then exactly "end_turn", "cancelled",
// "max_tokens", "max_turn_requests" or "refusal"; anything else is none.
std::optional<StopReason> stop_reason_from_str(std::string_view text);
// The variant name: "EndTurn", "Cancelled", ...
std::string_view to_string(StopReason reason);

}  // namespace vorn::acp
