// Shows what platform/kube makes of the user's kubeconfig, for the interop
// test that holds it against kubectl.
//
//   kube-driver view            the merged, flattened configuration as JSON
//                               (KUBECONFIG, else ~/.kube/config)
//   kube-driver token [context] the bearer token the context's user gives
//                               (running its credential plugin)
//
// Failures print "error: <text>" on stderr and exit 1.

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/json/json.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"

namespace kube = vorn::platform::kube;

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  auto config = kube::load_default();
  if (!config) {
    std::cerr << "error: " << config.error().text << "\n";
    return 1;
  }
  if (op == "view") {
    auto view = kube::flattened_view(*config);
    if (!view) {
      std::cerr << "error: " << view.error().text << "\n";
      return 1;
    }
    std::cout << vorn::platform::json::dump(*view) << "\n";
    return 0;
  }
  if (op == "token") {
    std::optional<std::string> context;
    if (argc > 2) context = argv[2];
    auto connection = kube::client_config(*config, context);
    if (!connection) {
      std::cerr << "error: " << connection.error().message() << "\n";
      return 1;
    }
    std::string token = connection->token;
    if (connection->exec) {
      auto credential = kube::run_exec_plugin(*connection);
      if (!credential) {
        std::cerr << "error: " << credential.error().message() << "\n";
        return 1;
      }
      token = credential->token;
    }
    std::cout << token << "\n";
    return 0;
  }
  std::cerr << "error: usage: kube-driver view | token [context]\n";
  return 1;
}
