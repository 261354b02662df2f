#include "tarvel/vorn-backend-modal/src/wire.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-modal/src/deploy.hpp"
#include "tarvel/vorn-backend-modal/src/substrate.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::backend_modal {

namespace kit = vorn::sandbox_connector;

vorn::Result<ValidatedDeploy, std::string> validate_deploy(const kit::DeployRequest& r) {
  auto valid = kit::validate_deploy(r, config::parse, kit::AgentCommand::AsReceived);
  if (!valid) return valid;
  const std::optional<std::string> command = r.agent.launch ? r.agent.launch->command : std::nullopt;
  if (auto ok = kit::refuse_unstartable_provider(valid->env, command); !ok)
    return std::unexpected(ok.error().message());
  return valid;
}

namespace {

vorn::Result<std::string, std::string> run_deploy(kit::DeployRequest r) {
  auto valid = validate_deploy(r);
  if (!valid) return std::unexpected(std::move(valid.error()));
  for (const auto& token : modal_tokens()) kit::hold_secret(token);
  std::vector<std::string> secrets = secret_values(valid->env);
  auto sidecar = Sidecar::make(valid->config.app, valid->config.environment, kSidecarDeadlineSecs, secrets);
  if (!sidecar) return std::unexpected(sidecar.error().message());
  kit::DeployWatch watch(platform::time::system_clock(), deploy::kStartupBudget.count());
  sidecar->report_to(watch);
  // What the sidecar wrote is redacted as it comes in, and an id that holds
  // a secret is refused: the deploy's own words stand.
  return deploy::deploy(*sidecar, valid->pubkey_hex, valid->config, std::move(valid->env), watch);
}

}  // namespace

kit::Connector connector() {
  kit::ConnectorInfo info{"modal", "0.1.0", 1, "Runs agents as Modal Sandboxes (modal.com)", "control_plane"};
  return {std::move(info), kit::relay_mesh_refusal("a sandbox", "Modal"), config::config_schema, run_deploy};
}

}  // namespace vorn::backend_modal
