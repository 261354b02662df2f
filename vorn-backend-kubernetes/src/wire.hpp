#pragma once
// This connector's values in the connector protocol, and its run.

#include <string>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::backend_kubernetes {

sandbox_connector::Connector connector();

// Validates, connects and reconciles one deploy on a single-threaded
// runtime; the pod's name or the error reply's text.
[[nodiscard]] platform::async::awaitable<vorn::Result<std::string, std::string>> deploy_agent(
    sandbox_connector::DeployRequest request);

}  // namespace vorn::backend_kubernetes
