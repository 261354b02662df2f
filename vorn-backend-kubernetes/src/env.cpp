/*
 * Builds the variables for the agent's Secret in layers: the user's maps, then the connector's own
 * values, then a size check over the result. The order carries the rules: user names are checked
 * first, the harness's names are erased next, and the connector's values are written after that,
 * so they win over the user's. The first refusal ends the build and no partial map is returned.
 */
#include "vorn-backend-kubernetes/src/env.hpp"

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::backend_kubernetes {

namespace kit = vorn::sandbox_connector;
namespace text = vorn::platform::text;

vorn::Result<Env, std::string> build_env(const kit::AgentPayload& agent,
                                         std::optional<std::uint64_t> inactivity_seconds,
                                         const std::string& generation) {
  // On a name in both maps the high one wins: A=1 in low and A=2 in high gives A=2. env is a copy,
  // so the erasing below leaves the agent's maps as they were.
  const auto [low, high] = kit::user_maps(agent);
  Env env = *low;
  for (const auto& [name, value] : *high) env[name] = value;
  for (const auto& [name, value] : env) {
    if (!kit::is_valid_env_key(name)) {
      return std::unexpected("env key " + text::quoted(name) +
                             " is not a POSIX environment variable name ([A-Za-z_][A-Za-z0-9_]*); Kubernetes would "
                             "treat it inconsistently across cluster versions");
    }
    // The comparison ignores case, so a differently cased spelling is refused too.
    if (text::ascii::iequals(name, kit::kNoPresence)) {
      return std::unexpected(std::string(kit::kNoPresence) +
                             " must not be set on a remote agent: presence is the only signal that a remote agent is "
                             "alive");
    }
  }
  // Must stay ahead of the assignments below, or it would erase the connector's own values. For a
  // variable set conditionally further down, a user value erased here leaves it unset.
  for (std::string_view name : kit::kHarnessNames) env.erase(std::string(name));

  // A relay of blanks counts as empty and is refused.
  const std::string_view relay = text::trim(agent.relay_url);
  if (relay.empty()) return std::unexpected(kit::empty_relay_url_refusal());
  env["VORN_RELAY_URL"] = std::string(relay);
  // The key as it was decoded: blanks or a line end around it would reach
  // every program in the pod that reads it.
  const std::string key(text::trim(agent.private_key_nsec));
  // Both names carry the same trimmed key and have to change together.
  env["VORN_PRIVATE_KEY"] = key;
  env["NOSTR_PRIVATE_KEY"] = key;

  auto owner = kit::resolve_owner(agent);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (owner->auth_tag) env["VORN_AUTH_TAG"] = *owner->auth_tag;
  if (owner->owner_pubkey) env["VORN_ACP_AGENT_OWNER"] = *owner->owner_pubkey;

  // An absent command and an empty one both leave the variable unset.
  if (agent.launch && agent.launch->command && !agent.launch->command->empty()) {
    env["VORN_ACP_AGENT_COMMAND"] = *agent.launch->command;
  }
  if (auto ok = kit::check_agent_args(agent); !ok) return std::unexpected(std::move(ok.error()));
  if (agent.launch && !agent.launch->args.empty()) env["VORN_ACP_AGENT_ARGS"] = kit::join_commas(agent.launch->args);
  env["VORN_ACP_MCP_COMMAND"] = "vorn-dev-mcp";

  // The two texts are passed in because they describe what a bad setting would do to a pod.
  if (auto ok = kit::check_respond_to(
          agent,
          " \u2014 the pod would fail to parse its arguments, be replaced, and leave a Secret behind on every attempt",
          ", so the pod would fail, be replaced, and leave a Secret behind on every attempt");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (agent.respond_to && !agent.respond_to->empty()) env["VORN_ACP_RESPOND_TO"] = *agent.respond_to;
  if (agent.respond_to_allowlist && !agent.respond_to_allowlist->empty()) {
    env["VORN_ACP_RESPOND_TO_ALLOWLIST"] = kit::join_commas(*agent.respond_to_allowlist);
  }
  if (inactivity_seconds) env["VORN_ACP_EXIT_AFTER_INACTIVITY"] = std::to_string(*inactivity_seconds);
  env["VORN_MANAGED_AGENT_START_NONCE"] = generation;

  // Counted last so that the connector's values are included. Names are left out: A=xyz and BB=12
  // make 5 bytes. A total equal to the cap passes.
  std::uint64_t size = 0;
  for (const auto& [name, value] : env) size += value.size();
  if (size > sandbox_connector::kEnvCapBytes) {
    return std::unexpected("agent environment is " + std::to_string(size) + " bytes; Kubernetes caps Secret data at " +
                           std::to_string(sandbox_connector::kEnvCapBytes));
  }
  return env;
}

}  // namespace vorn::backend_kubernetes
