#pragma once
// What a deploy derives before it touches a substrate: the agent's public
// key from its secret key, the deploy's generation, and with them the
// harness environment.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/env.hpp"

namespace vorn::sandbox_connector {

// The x-only public key of "private_key_nsec" (trimmed) as 64 lowercase hex
// digits. Failure: "private_key_nsec is not a decodable nsec1 key".
[[nodiscard]] vorn::Result<std::string, std::string> agent_public_key_hex(std::string_view private_key_nsec);

// A fresh random 32-bit number as exactly 8 lowercase hex digits.
std::string new_generation();

// The agent a sandbox deploy starts: its public key, then the harness
// environment with a new generation (build_env); the first failure's text.
struct AgentStart {
  std::string pubkey_hex;
  Env env;
};
[[nodiscard]] vorn::Result<AgentStart, std::string> agent_start(const AgentPayload& agent,
                                                                std::optional<std::uint64_t> inactivity_seconds,
                                                                AgentCommand command);

// A deploy request through the checks a sandbox connector makes before it
// touches its substrate: its own "provider_config" (`parse`, giving an
// expected Config with `inactivity_seconds`), then agent_start.
template <class Config>
struct ValidatedDeploy {
  Config config;
  std::string pubkey_hex;
  Env env;
};
template <class Parse, class Config = typename std::invoke_result_t<Parse, const platform::json::Json&>::value_type>
[[nodiscard]] vorn::Result<ValidatedDeploy<Config>, std::string> validate_deploy(const DeployRequest& request,
                                                                                 Parse&& parse, AgentCommand command) {
  auto config = parse(request.provider_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto agent = agent_start(request.agent, config->inactivity_seconds, command);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return ValidatedDeploy<Config>{std::move(*config), std::move(agent->pubkey_hex), std::move(agent->env)};
}

}  // namespace vorn::sandbox_connector
