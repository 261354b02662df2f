// vorn-acp: the agent harness. The utility commands run before anything
// else; otherwise the harness starts, runs its loop and stops in order.

#include <string>
#include <vector>

#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/harness/harness.hpp"
#include "vorn-acp/src/harness/utility.hpp"

int main(int argc, char** argv) {
  namespace config = vorn::acp::config;
  namespace harness = vorn::acp::harness;
  // The agents' watcher: this program again, under a reserved name.
  if (const auto status = vorn::platform::process::run_as_supervisor(argc, argv, harness::kAgentWatcher)) {
    return *status;
  }
  config::propagate_legacy_env_vars();
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vorn-acp");
  if (auto utility = config::utility_command(args)) return harness::run_utility_command(*utility, args);
  return harness::run(std::move(args));
}
