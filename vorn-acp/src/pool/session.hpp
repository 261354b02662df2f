#pragma once
// A new ACP session for a turn: the framed system prompt delivered the way
// the agent understands, the MCP servers with the session's git-origin
// variable, the agent's model catalog, then the wanted model, the effort
// level and the permission mode, each request bounded by 5 seconds. Runs in
// the turn task that owns the agent.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/acp/error.hpp"
#include "vorn-acp/src/acp/wire.hpp"
#include "vorn-acp/src/config/modes.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"

namespace vorn::acp {

inline constexpr std::chrono::seconds kSessionSettingLimit{5};

// What session creation reads of the turn context.
struct SessionSettings {
  std::string working_directory;
  std::optional<std::string> base_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> team_instructions;
  std::optional<std::string> session_title;
  std::vector<McpServer> mcp_servers;
  std::string relay_url;
  config::PermissionMode permission_mode = config::PermissionMode::Default;
  // The 5-second limits run on this clock.
  platform::async::Clock* clock = &platform::async::steady_clock();
};

// What the turn found out about the session's channel.
struct NewSessionInputs {
  std::optional<std::string> core_section;
  std::optional<std::string> huddle_instructions;
  std::optional<std::string> canvas_section;
  std::optional<Uuid> channel;  // absent: the heartbeat session
  std::optional<std::string> channel_name;
  std::optional<std::string> channel_type;
};

[[nodiscard]] platform::async::awaitable<vorn::Result<std::string, AcpError>> create_session_and_apply_model(
    OwnedAgent& agent, const SessionSettings& settings, NewSessionInputs inputs);

// ---- the system prompt ----
std::string workspace_section(std::string_view working_directory);
std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt);
std::optional<std::string> with_team(std::optional<std::string> prompt, const std::optional<std::string>& team);
std::optional<std::string> with_core(std::optional<std::string> prompt, const std::optional<std::string>& core);
std::optional<std::string> with_huddle_instructions(std::optional<std::string> prompt,
                                                    const std::optional<std::string>& huddle);
std::optional<std::string> with_canvas(std::optional<std::string> prompt, const std::optional<std::string>& canvas);

// How the composed prompt reaches the agent in "session/new".
SystemPromptPlacement system_prompt_placement(const OwnedAgent& agent, bool have_prompt);

// A copy of the servers, each with the session's git-origin variable.
std::vector<McpServer> mcp_servers_with_git_origin(const std::vector<McpServer>& servers,
                                                   const std::optional<Uuid>& channel,
                                                   const std::optional<std::string>& channel_type,
                                                   const std::optional<std::string>& session_title);

bool agent_supports_mode(const OrderedJson& session_new_result, std::string_view mode);
void patch_config_option_current_value(OrderedJson& options, std::string_view config_id, std::string_view value);

// The standing context in front of the text for an agent without
// system-prompt support (mode 1); unchanged for mode 2 or more.
std::string prepend_standing_for_legacy(unsigned delivery_mode, const StandingContext& standing, std::string text);

// The "session/set_config_option" value of a permission mode; none for the
// default mode, which sends nothing.
std::optional<std::string_view> permission_mode_value(config::PermissionMode mode);

}  // namespace vorn::acp
