// The connector protocol's front and the Kubernetes connector's checks of a
// deploy: any bytes in, exactly one reply line out, and the configuration,
// identity and environment readers never fail other than with a text.

#include "fuzz/fuzz.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"
#include "vorn-backend-kubernetes/src/config.hpp"
#include "vorn-backend-kubernetes/src/env.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kit = vorn::sandbox_connector;
  namespace k8s = vorn::backend_kubernetes;
  const auto text = vorn::fuzz::as_text(data, size);
  kit::Connector connector;
  connector.info = {"fuzz", "0.1.0", 1, "fuzz", std::nullopt};
  connector.relay_mesh_refusal = "refused";
  connector.deploy = [](kit::DeployRequest r) -> vorn::Result<std::string, std::string> {
    auto config = k8s::config::parse(r.provider_config);
    (void)k8s::AgentIdentity::from_nsec(r.agent.private_key_nsec);
    auto env = k8s::build_env(r.agent, config ? config->inactivity_seconds : std::nullopt, "00000000");
    if (!config) return std::unexpected(config.error());
    if (!env) return std::unexpected(env.error());
    return std::string("ok");
  };
  const std::string reply = kit::answer(connector, text);
  vorn::fuzz::check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1,
                    "the reply is not one line", reply);
  vorn::fuzz::check(vorn::platform::json::parse(reply.substr(0, reply.size() - 1)).has_value(), "the reply is not JSON",
                    reply);
  return 0;
}
