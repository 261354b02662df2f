// vorn-acp: the agent harness. Today it parses and validates its command
// line, environment and configuration, runs setup mode when the host hands
// it a setup payload, and otherwise logs the start summary; the harness loop
// itself is not part of this build yet.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/config.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/harness/utility.hpp"
#include "vorn-acp/src/setup_mode/setup_mode.hpp"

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
  auto payload = vorn::acp::setup_mode::SetupPayload::from_env();
  if (!payload) {
    std::fprintf(stderr, "Error: setup payload error: %s\n", payload.error().c_str());
    return 1;
  }
  if (*payload) {
    log::info("vorn_acp", "vorn-acp: setup payload present, entering setup-listener mode");
    vorn::asio::io_context ctx;
    vorn::asio::thread_pool pool(2);
    auto done = vorn::platform::async::block_on(
        ctx, vorn::acp::setup_mode::run_setup_listener(std::move(*cfg), std::move(**payload), pool));
    pool.join();
    if (!done) {
      std::fprintf(stderr, "Error: %s\n", done.error().c_str());
      return 1;
    }
    return 0;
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
