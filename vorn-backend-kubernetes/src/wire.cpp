/*
 * Fills in the connector's values and runs one deploy from request to pod name. The deploy
 * callback blocks its caller while deploy_agent runs as a coroutine on an io_context made for that
 * call. deploy_agent derives the config, identity and environment before it connects, so bad input
 * ends the run without a connection; it then gives reconcile::deploy a Cluster to work on. The
 * first step to fail ends the run with its own error text.
 */
#include "vorn-backend-kubernetes/src/wire.hpp"

#include <exception>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/result/result.hpp"
#include "vorn-backend-kubernetes/src/client.hpp"
#include "vorn-backend-kubernetes/src/cluster.hpp"
#include "vorn-backend-kubernetes/src/config.hpp"
#include "vorn-backend-kubernetes/src/env.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"
#include "vorn-backend-kubernetes/src/reconcile.hpp"

namespace vorn::backend_kubernetes {

namespace kit = vorn::sandbox_connector;

kit::Connector connector() {
  kit::Connector c;
  c.info = {"kubernetes", "0.1.0", 1, "Runs agents as pods in a Kubernetes cluster", std::nullopt};
  c.relay_mesh_refusal = kit::relay_mesh_refusal("a pod", "Kubernetes");
  c.config_schema = [] { return config::config_schema(); };
  c.deploy = [](kit::DeployRequest request) -> vorn::Result<std::string, std::string> {
    // Held in an optional so that a throwing construction can be caught, while the runtime itself
    // outlives the try block.
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("could not start the runtime: ") + e.what());
    }
    return platform::async::block_on(*runtime, deploy_agent(std::move(request)));
  };
  return c;
}

platform::async::awaitable<vorn::Result<std::string, std::string>> deploy_agent(kit::DeployRequest request) {
  auto config = config::parse(request.provider_config);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto identity = AgentIdentity::from_nsec(request.agent.private_key_nsec);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  auto env = build_env(request.agent, config->inactivity_seconds, new_generation());
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto client = client::connect(config->context);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Copied before the move below, because the connection is still needed after the cluster has
  // taken the client.
  const platform::kube::Client connection = *client;
  Cluster cluster(std::move(*client), config->namespace_);
  // The result is kept rather than returned at once, so the credentials step below runs after a
  // failed deploy too.
  auto deployed = co_await reconcile::deploy(cluster, *identity, *config, std::move(*env));
  // A plugin may have given a new token on the way.
  client::hold_credentials(connection);
  co_return deployed;
}

}  // namespace vorn::backend_kubernetes
