#include "tarvel/vorn-backend-modal/src/wire.hpp"

#include "platform/json/json.hpp"
#include "tarvel/vorn-backend-modal/src/deploy.hpp"
#include "tarvel/vorn-backend-modal/src/substrate.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"

namespace vorn::backend_modal {

namespace kit = vorn::sandbox_connector;

std::expected<ValidatedDeploy, std::string> validate_deploy(const kit::DeployRequest& r) {
  auto config = config::parse(r.provider_config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto pubkey = kit::agent_public_key_hex(r.agent.private_key_nsec);
  if (!pubkey) return std::unexpected(std::move(pubkey.error()));
  kit::EnvSettings settings;
  settings.inactivity_seconds = config->inactivity_seconds;
  settings.generation = kit::new_generation();
  settings.command = kit::AgentCommand::AsReceived;
  auto env = kit::build_env(r.agent, settings);
  if (!env) return std::unexpected(std::move(env.error()));
  const std::optional<std::string> command = r.agent.launch ? r.agent.launch->command : std::nullopt;
  if (auto ok = kit::refuse_unstartable_provider(*env, command); !ok) return std::unexpected(ok.error().message());
  return ValidatedDeploy{std::move(*config), std::move(*pubkey), std::move(*env)};
}

namespace {

std::expected<std::string, std::string> run_deploy(kit::DeployRequest r) {
  auto valid = validate_deploy(r);
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::vector<std::string> secrets = secret_values(valid->env);
  auto sidecar = Sidecar::make(valid->config.app, valid->config.environment, kSidecarDeadlineSecs, secrets);
  if (!sidecar) return std::unexpected(sidecar.error().message());
  auto deployed = deploy::deploy(*sidecar, valid->pubkey_hex, valid->config, std::move(valid->env));
  if (deployed) return deployed;
  // The deploy's texts also quote what the sidecar answered (ids, states).
  for (auto& token : modal_tokens()) secrets.push_back(std::move(token));
  return std::unexpected(redact(deployed.error(), std::move(secrets)));
}

}  // namespace

kit::Connector connector() {
  kit::Connector c;
  c.info = {"modal", "0.1.0", 1, "Runs agents as Modal Sandboxes (modal.com)", "control_plane"};
  c.relay_mesh_refusal =
      "deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather "
      "than in a sandbox. Switch the agent to a local runtime before deploying it to Modal.";
  c.config_schema = [] { return config::config_schema(); };
  c.deploy = run_deploy;
  return c;
}

}  // namespace vorn::backend_modal
