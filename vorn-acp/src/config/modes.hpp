#pragma once
// The harness's mode enumerations and their words: what the queue, the
// gate and the pool need of the command line without its parser.

#include <string_view>

namespace vorn::acp::config {

// The order of the variants is fixed; other modules rely on it, and so do
// the word tables below (one word per variant, in variant order).
enum class PermissionMode { Default, Auto, AcceptEdits, BypassPermissions, DontAsk, Plan };
enum class RespondTo { OwnerOnly, Allowlist, Anyone, Nobody };
enum class SubscribeMode { Mentions, All, Config };
enum class DedupMode { Drop, Queue };
enum class MultipleEventHandling { Queue, Steer, Interrupt, OwnerInterrupt };

inline constexpr std::string_view kPermissionWords[] = {"default",  "auto", "accept-edits", "bypass-permissions",
                                                        "dont-ask", "plan"};
inline constexpr std::string_view kPermissionText[] = {"default",           "auto",    "acceptEdits",
                                                       "bypassPermissions", "dontAsk", "plan"};
inline constexpr std::string_view kRespondWords[] = {"owner-only", "allowlist", "anyone", "nobody"};
inline constexpr std::string_view kSubscribeWords[] = {"mentions", "all", "config"};
inline constexpr std::string_view kSubscribeLog[] = {"Mentions", "All", "Config"};
inline constexpr std::string_view kDedupWords[] = {"drop", "queue"};
inline constexpr std::string_view kDedupLog[] = {"Drop", "Queue"};
inline constexpr std::string_view kHandlingWords[] = {"queue", "steer", "interrupt", "owner-interrupt"};
inline constexpr std::string_view kHandlingLog[] = {"Queue", "Steer", "Interrupt", "OwnerInterrupt"};

// The command-line word ("bypass-permissions") and the text form, which is
// also the accepted alias ("bypassPermissions").
constexpr std::string_view word(PermissionMode mode) { return kPermissionWords[static_cast<int>(mode)]; }
constexpr std::string_view text_form(PermissionMode mode) { return kPermissionText[static_cast<int>(mode)]; }
// "owner-only", "allowlist", "anyone", "nobody".
constexpr std::string_view word(RespondTo mode) { return kRespondWords[static_cast<int>(mode)]; }
// "mentions", "all", "config"; log form "Mentions", "All", "Config".
constexpr std::string_view word(SubscribeMode mode) { return kSubscribeWords[static_cast<int>(mode)]; }
constexpr std::string_view log_form(SubscribeMode mode) { return kSubscribeLog[static_cast<int>(mode)]; }
// "drop", "queue"; log form "Drop", "Queue".
constexpr std::string_view word(DedupMode mode) { return kDedupWords[static_cast<int>(mode)]; }
constexpr std::string_view log_form(DedupMode mode) { return kDedupLog[static_cast<int>(mode)]; }
// "queue", "steer", "interrupt", "owner-interrupt"; log form "Queue",
// "Steer", "Interrupt", "OwnerInterrupt".
constexpr std::string_view word(MultipleEventHandling mode) { return kHandlingWords[static_cast<int>(mode)]; }
constexpr std::string_view log_form(MultipleEventHandling mode) { return kHandlingLog[static_cast<int>(mode)]; }

}  // namespace vorn::acp::config
