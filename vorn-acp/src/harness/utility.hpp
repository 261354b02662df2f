#pragma once
// The harness's three local commands, which talk to an ACP agent without
// relay, key or harness set-up: "models", "auth-methods" and
// "authenticate". Each starts the agent, makes the few requests it needs
// under time limits, writes its answer and reports its exit status; every
// path after a successful start shuts the agent down first.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "vorn-acp/src/config/cli.hpp"

namespace vorn::platform::async {
class Clock;
}
namespace vorn::platform::process {
class Supervisor;
}

namespace vorn::acp::harness {

// The limits of a command's waits, and what starts its agent.
struct UtilityLimits {
  std::chrono::milliseconds request{std::chrono::seconds(10)};
  std::chrono::milliseconds authenticate{std::chrono::seconds(600)};
  // What the limits, and the agent's own request limit, are measured on
  // (nullptr: the steady clock); tests move a manual one.
  platform::async::Clock* clock = nullptr;
  // The agent watcher that starts the agent (none: this process does).
  std::shared_ptr<platform::process::Supervisor> watcher;

  UtilityLimits() = default;
};

// What a command wrote and its exit status.
struct UtilityOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

// The "authMethods" array of an initialize result, else nothing.
std::vector<platform::json::OrderedJson> extract_auth_methods(const platform::json::OrderedJson& initialize);

// The answers rendered as the commands print them.
std::string render_models(const platform::json::OrderedJson& initialize, const platform::json::OrderedJson& session,
                          bool json);
std::string render_auth_methods(const std::vector<platform::json::OrderedJson>& methods, bool json);

platform::async::awaitable<UtilityOutcome> run_models(config::ModelsArgs args, std::string cwd, UtilityLimits limits);
platform::async::awaitable<UtilityOutcome> run_auth_methods(config::AuthMethodsArgs args, UtilityLimits limits);
platform::async::awaitable<UtilityOutcome> run_authenticate(config::AuthenticateArgs args, UtilityLimits limits);

// The process entry for `argv[1]` == `name`: parses the command's own
// arguments, runs it and writes its output; the exit status.
int run_utility_command(std::string_view name, const std::vector<std::string>& argv);

}  // namespace vorn::acp::harness
