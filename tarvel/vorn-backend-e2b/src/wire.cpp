#include "tarvel/vorn-backend-e2b/src/wire.hpp"

#include "platform/json/json.hpp"
#include "tarvel/vorn-backend-e2b/src/deploy.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"

namespace vorn::backend_e2b {

namespace kit = vorn::sandbox_connector;

std::expected<ValidatedDeploy, std::string> validate_deploy(const kit::DeployRequest& r) {
  auto config = config::parse(r.provider_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto pubkey = kit::agent_public_key_hex(r.agent.private_key_nsec);
  if (!pubkey) return std::unexpected(std::move(pubkey.error()));
  kit::EnvSettings settings;
  settings.inactivity_seconds = config->inactivity_seconds;
  settings.generation = kit::new_generation();
  settings.command = kit::AgentCommand::TrimmedOrDefault;
  auto env = kit::build_env(r.agent, settings);
  if (!env) return std::unexpected(std::move(env.error()));
  return ValidatedDeploy{std::move(*config), std::move(*pubkey), std::move(*env)};
}

std::vector<std::string> harness_args(const kit::DeployRequest&) { return {}; }

namespace {

constexpr std::uint64_t kRequestTimeoutSecs = 600;

std::expected<std::string, std::string> run_deploy(kit::DeployRequest r) {
  auto valid = validate_deploy(r);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const deploy::Harness harness{kHarnessCommand, harness_args(r)};
  auto control = HttpControlPlane::make(valid->config.domain, kRequestTimeoutSecs);
  if (!control) return std::unexpected(control.error().message());
  auto data = HttpDataPlane::make(valid->config.envd_domain, kRequestTimeoutSecs);
  if (!data) return std::unexpected(data.error().message());
  return deploy::deploy(*control, *data, valid->pubkey_hex, valid->config, valid->env, harness);
}

}  // namespace

kit::Connector connector() {
  kit::Connector c;
  c.info = {"e2b", "0.1.0", 1, "Runs agents on E2B sandboxes (e2b.dev)", "control_plane"};
  c.relay_mesh_refusal =
      "deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather "
      "than in a sandbox. Switch the agent to a local runtime before deploying it to E2B.";
  c.config_schema = [] { return config::config_schema(); };
  c.deploy = run_deploy;
  return c;
}

}  // namespace vorn::backend_e2b
