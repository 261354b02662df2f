#pragma once
// The harness environment: what every connector writes for `vorn-acp` in
// the sandbox, made from the deploy request's agent block. The harness owns
// twelve names; the user's maps may set anything else that is a POSIX
// name, except the switch that hides presence.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/error.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::sandbox_connector {

// The names the connector writes itself; a user value for any of them is
// dropped.
inline constexpr std::array<std::string_view, 12> kHarnessNames{
    "VORN_RELAY_URL",
    "VORN_PRIVATE_KEY",
    "NOSTR_PRIVATE_KEY",
    "VORN_AUTH_TAG",
    "VORN_ACP_AGENT_OWNER",
    "VORN_ACP_AGENT_COMMAND",
    "VORN_ACP_AGENT_ARGS",
    "VORN_ACP_MCP_COMMAND",
    "VORN_ACP_RESPOND_TO",
    "VORN_ACP_RESPOND_TO_ALLOWLIST",
    "VORN_ACP_EXIT_AFTER_INACTIVITY",
    "VORN_MANAGED_AGENT_START_NONCE",
};

inline constexpr std::string_view kNoPresence = "VORN_ACP_NO_PRESENCE";

bool is_harness_name(std::string_view name);

// [A-Za-z_][A-Za-z0-9_]*, examined as characters (a multi-byte character
// breaks it).
bool is_valid_env_key(std::string_view name);

// One harness name and the connector's value for it (nullopt: not written).
struct HarnessEntry {
  std::string name;
  std::optional<std::string> value;
};

// Merges the two user maps (`first` below `second`) and then the harness
// entries, which always win. Sizes are names plus values. Errors:
// InvalidEnvKey, ForbiddenEnvKey (exact name), EnvTooLarge (above
// kEnvCapBytes).
[[nodiscard]] vorn::Result<Env, ConnectorError> assemble_env(const StringMap& first, const StringMap& second,
                                                             const std::vector<HarnessEntry>& harness);

// The user maps by precedence, lowest first: with a launch block its
// policy_env and env (env_vars ignored), else an empty map and env_vars.
std::pair<const StringMap*, const StringMap*> user_maps(const AgentPayload& agent);

// The owner a harness answers to: at least one of the two is set.
struct Owner {
  std::optional<std::string> auth_tag;      // auth_tag, trimmed
  std::optional<std::string> owner_pubkey;  // launch.owner_pubkey, trimmed
};
// Fails with "deploy refused: neither auth_tag nor launch.owner_pubkey
// resolved — without an owner the agent cannot honor !shutdown".
[[nodiscard]] vorn::Result<Owner, std::string> resolve_owner(const AgentPayload& agent);

// The respond-to policy as the harness will read it; only a present,
// non-empty `respond_to` is checked, and the list only in "allowlist" mode.
// The unknown-mode and empty-allowlist texts get `unknown_mode_tail` and
// `empty_allowlist_tail` appended (the Kubernetes connector says what the
// failure would cost it).
[[nodiscard]] vorn::Result<void, std::string> check_respond_to(const AgentPayload& agent,
                                                               std::string_view unknown_mode_tail = {},
                                                               std::string_view empty_allowlist_tail = {});

// The agent's arguments travel joined by "," in VORN_ACP_AGENT_ARGS, which
// the harness splits at every ",": an argument holding one would reach the
// agent as two, so it is refused.
[[nodiscard]] vorn::Result<void, std::string> check_agent_args(const AgentPayload& agent);

// "deploy refused: relay_url is empty — the agent would have no relay to
// connect to"
std::string empty_relay_url_refusal();

// The E2B and Modal form of the environment: relay, key (trimmed), owner,
// agent command, arguments (check_agent_args), MCP command, respond-to, inactivity, nonce,
// then assemble_env. The agent command differs between the two.
enum class AgentCommand {
  TrimmedOrDefault,  // E2B: launch.command trimmed, else "vorn-agent"
  AsReceived,        // Modal: launch.command as received, else not written
};
struct EnvSettings {
  std::optional<std::uint64_t> inactivity_seconds;
  std::string generation;  // VORN_MANAGED_AGENT_START_NONCE
  AgentCommand command = AgentCommand::AsReceived;
};
// Errors are the reply texts (a ConnectorError already shown as its
// message). The Modal provider check is not part of it: call
// refuse_unstartable_provider on the result.
[[nodiscard]] vorn::Result<Env, std::string> build_env(const AgentPayload& agent, const EnvSettings& settings);

// Joins with "," and no escaping.
std::string join_commas(const std::vector<std::string>& items);

}  // namespace vorn::sandbox_connector
