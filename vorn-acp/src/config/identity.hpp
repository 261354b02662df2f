#pragma once
// Agent identity defaults: the identity derived from the agent command, the
// arguments and extra environment it starts with, and session titles.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::acp::config {

using EnvPair = std::pair<std::string, std::string>;

// The file name of the command, lower-cased, without ".exe", ".cmd" or
// ".bat", spaces and "_" turned into "-": "/opt/Codex-ACP" gives "codex-acp".
std::string normalize_agent_command_identity(std::string_view command);

// The arguments the agent starts with: blank ones dropped, then the
// identity's own default ("acp" for ferlin; nothing for the codex and
// claude adapters when only "acp" is left).
std::vector<std::string> normalize_agent_args(std::string_view command, std::vector<std::string> args);

// Extra environment the identity always needs (empty or one pair).
std::vector<EnvPair> default_agent_env(std::string_view command);

// For codex agents: the CODEX_CONFIG pair that lets the sandbox reach the
// relay; none for other agents or a relay URL without a host.
std::optional<EnvPair> codex_network_env(std::string_view command, std::string_view relay_url);

inline constexpr std::size_t kSessionTitleLimit = 80;  // characters

// Whitespace runs collapsed to one space, control characters removed, at
// most 80 characters; none when nothing is left.
std::optional<std::string> sanitize_session_title(std::string_view title);

// "title · #channel", the channel name cut so that the whole stays within
// 80 characters; the title alone when no room is left.
std::string compose_session_title(std::string_view title, std::optional<std::string_view> channel_name);

}  // namespace vorn::acp::config
