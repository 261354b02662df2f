// vorn-acp: the agent harness. Today it parses and validates its command
// line, environment and configuration and logs the start summary; the
// harness loop itself is not part of this build yet.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "vorn-acp/src/config.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/harness/utility.hpp"

namespace {

namespace config = vorn::acp::config;
namespace log = vorn::platform::log;

}  // namespace

int main(int argc, char** argv) {
  config::propagate_legacy_env_vars();
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vorn-acp");
  if (auto utility = config::utility_command(args)) return vorn::acp::harness::run_utility_command(*utility, args);

  log::init({"VORN_LOG", "vorn_acp=info", log::Output::standard_output});
  auto cfg = config::Config::from_cli(args);
  if (!cfg) {
    std::fprintf(stderr, "Error: configuration error: %s\n", cfg.error().message().c_str());
    return 1;
  }
  log::info("vorn_acp", "vorn-acp starting: " + cfg->summary());
  // The rules file is checked here too, so that a deployment learns of a
  // bad file before the harness loop exists to load it.
  if (cfg->subscribe == config::SubscribeMode::Config) {
    if (auto rules = config::load_rules(cfg->rules_file); !rules) {
      std::fprintf(stderr, "Error: %s\n", rules.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "Error: the harness loop is not available in this build yet\n");
  return 1;
}
