/*
 * Joins the E2B backend to the connector kit by handing it a description, a configuration schema
 * and a deploy function. A deploy is validated first; then the two planes are built from the
 * validated domains, tied to one watch and passed on to the deploy logic. The first step that
 * fails ends the run with its error text.
 */
#include "tarvel/vorn-backend-e2b/src/wire.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-backend-e2b/src/deploy.hpp"
#include "tarvel/vorn-backend-e2b/src/envd.hpp"
#include "tarvel/vorn-backend-e2b/src/rest.hpp"
#include "tarvel/vorn-connector-kit/deploy_watch.hpp"
#include "tarvel/vorn-connector-kit/identity.hpp"

namespace vorn::backend_e2b {

namespace kit = vorn::sandbox_connector;

vorn::Result<ValidatedDeploy, std::string> validate_deploy(const kit::DeployRequest& r) {
  return kit::validate_deploy(r, config::parse, kit::AgentCommand::TrimmedOrDefault);
}

std::vector<std::string> harness_args(const kit::DeployRequest&) { return {}; }

namespace {

// Upper limit for a single control-plane request; the watch can shorten it further.
constexpr std::uint64_t kRequestTimeoutSecs = 600;

vorn::Result<std::string, std::string> run_deploy(kit::DeployRequest r) {
  auto valid = validate_deploy(r);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const deploy::Harness harness{kHarnessCommand, harness_args(r)};
  auto control = HttpControlPlane::make(valid->config.domain, kRequestTimeoutSecs);
  if (!control) return std::unexpected(control.error().message());
  auto data = HttpDataPlane::make(valid->config.envd_domain, kRequestTimeoutSecs);
  if (!data) return std::unexpected(data.error().message());
  // The control plane keeps a pointer to this local, so it must live until deploy() returns. Both
  // planes are attached before that call, so that its requests count against the one deadline.
  kit::DeployWatch watch(platform::time::system_clock(), valid->config.deploy_deadline_seconds);
  control->report_to(watch);
  data->report_to(watch);
  return deploy::deploy(*control, *data, valid->pubkey_hex, valid->config, valid->env, harness, watch);
}

}  // namespace

kit::Connector connector() {
  kit::ConnectorInfo info{"e2b", "0.1.0", 1, "Runs agents on E2B sandboxes (e2b.dev)", "control_plane"};
  return {std::move(info), kit::relay_mesh_refusal("a sandbox", "E2B"), config::config_schema, run_deploy};
}

}  // namespace vorn::backend_e2b
